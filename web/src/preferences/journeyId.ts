// Which texts the page takes as Journey ids where it checks one.

// The page's own pattern for map keys; every id it admits the back end admits too.
const pagePattern = /^[a-z0-9][a-z0-9-]{0,79}$/;
// The back end's rule for ids that become file names: letters, digits, "-" and "_".
const backEndPattern = /^[A-Za-z0-9_-]+$/;

// An id the back end accepts is never refused here, so a Journey the companion created
// with an upper-case letter or "_" keeps its appearance and language.
export function isJourneyId(id: string): boolean {
  return pagePattern.test(id) || backEndPattern.test(id);
}
