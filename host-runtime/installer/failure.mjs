// A failure of the install, carrying the reason code the program turns into its sentence
// and a detail that goes only to install.log.
export class InstallFailure extends Error {
  constructor(reason, detail) {
    super(detail);
    this.reason = reason;
  }
}

export function fail(reason, detail) {
  throw new InstallFailure(reason, detail);
}
