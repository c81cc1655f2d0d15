import { describe, expect, it } from "vitest";

import { acceptDiagnostic } from "./diagnostic";
import { acceptInspection, inspectionFailure, separatorOf, wslLocationOf } from "./inspection";
import { deriveOstrelName, isValidOstrelName, normalizeName, ostrelNameProblem } from "./names";

const id = "io.quillworks.tesselin";
const unbound = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: id,
  appDataRoot: "/data/io.quillworks.tesselin",
  status: "unbound",
  message: "No Ostrel home is bound yet.",
};
const validated = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: id,
  appDataRoot: "/data/io.quillworks.tesselin",
  status: "validated",
  ostrelHome: "/home/ada/Ostrel Homes/ada",
  dbPath: "/home/ada/Ostrel Homes/ada/memory.db",
  piInstalled: true,
};

describe("the runtime channel diagnostic", () => {
  it("accepts the back end's shapes", () => {
    expect(acceptDiagnostic(unbound, id)).toEqual(unbound);
    expect(acceptDiagnostic(validated, id)).toEqual(validated);
    const dev = { ...validated, channel: "development", bundleIdentifier: `${id}.dev`, anthropicInstalled: false };
    expect(acceptDiagnostic(dev, id)).toEqual(dev);
    const corrected = { ...validated, message: "Moved.", ostrelUser: "ada", ostrelRoot: "/home/ada" };
    expect(acceptDiagnostic(corrected, id)).toEqual(corrected);
  });

  // Each value breaks one check while passing every check before it.
  it.each<[string, unknown, string]>([
    ["an array", [unbound], "Runtime channel diagnostic is invalid."],
    ["null", null, "Runtime channel diagnostic is invalid."],
    ["an extra key", { ...unbound, extra: 1 }, "Runtime channel diagnostic contains unsupported fields."],
    ["an empty product name", { ...unbound, productName: "" }, "Runtime channel diagnostic contains invalid identity fields."],
    ["a missing status", { ...unbound, status: undefined }, "Runtime channel diagnostic contains invalid identity fields."],
    ["an unknown channel", { ...unbound, channel: "nightly" }, "Runtime channel diagnostic contains an unsupported identity."],
    ["an unknown status", { ...unbound, status: "broken" }, "Runtime channel diagnostic contains an unsupported identity."],
    ["another bundle", { ...unbound, bundleIdentifier: "org.other" }, "Runtime channel diagnostic diverges from its bundle identity."],
    ["a user bundle on development", { ...unbound, channel: "development" }, "Runtime channel diagnostic diverges from its bundle identity."],
    ["validated without a database", { ...validated, dbPath: undefined }, "Validated runtime channel diagnostic lacks required coordinates."],
    ["validated with an empty user", { ...validated, ostrelUser: "" }, "Validated runtime channel diagnostic lacks required coordinates."],
    ["unbound without a message", { ...unbound, message: undefined }, "Unavailable runtime channel diagnostic contains invalid details."],
    ["invalid naming a home", { ...unbound, status: "invalid", ostrelHome: "/h" }, "Unavailable runtime channel diagnostic contains invalid details."],
    ["Pi outside a home", { ...unbound, piInstalled: false }, "Runtime channel diagnostic reports Pi outside a validated home."],
    ["Pi as text", { ...validated, piInstalled: "yes" }, "Runtime channel diagnostic reports Pi outside a validated home."],
    ["Claude outside a home", { ...unbound, claudeBridgeBorrowed: true }, "Runtime channel diagnostic reports Claude models outside a validated home."],
    ["Claude as null", { ...validated, anthropicUpdating: null }, "Runtime channel diagnostic reports Claude models outside a validated home."],
  ])("refuses %s", (_, value, message) => {
    const plain = value !== null && typeof value === "object" && !Array.isArray(value)
      ? Object.fromEntries(Object.entries(value).filter(([, field]) => field !== undefined))
      : value;
    expect(() => acceptDiagnostic(plain, id)).toThrow(message);
  });
});

describe("paths", () => {
  it.each<[string, string | null]>([
    ["/home/ada/homes/ada", "/"],
    ["//server/share", null],
    ["C:\\Users\\ada", "\\"],
    ["\\\\server\\share\\homes", "\\"],
    ["\\\\server", null],
    ["homes/ada", null],
    ["C:/Users/ada", null],
  ])("%s has the separator %s", (path, separator) => {
    expect(separatorOf(path)).toBe(separator);
  });

  it.each<[string, { distro: string; linuxPath: string } | null]>([
    ["\\\\wsl.localhost\\Ubuntu\\home\\me\\homes\\me", { distro: "Ubuntu", linuxPath: "/home/me/homes/me" }],
    ["//WSL$/Debian", { distro: "Debian", linuxPath: "/" }],
    ["\\\\wsl$\\Arch\\\\srv\\", { distro: "Arch", linuxPath: "/srv" }],
    ["\\\\wsl.localhost\\", null],
    ["\\\\wslhost\\Ubuntu", null],
    ["C:\\wsl$\\Ubuntu", null],
    ["/home/me", null],
  ])("%s inside WSL: %j", (path, location) => {
    expect(wslLocationOf(path)).toEqual(location);
  });
});

describe("the adoption inspection", () => {
  const home = "/home/ada/old-home";
  const contents = { journeys: 3, conversations: 12, memories: 40, personas: 2 };
  const report = (state: string, pending: string[] = []) => ({ state, pending, unknown: [], coreVersion: "0.3.1" });
  const unmarked = (state: string, held: unknown, pending: string[] = []) => ({
    homePath: home,
    dbPath: `${home}/memory.db`,
    marked: false,
    report: report(state, pending),
    contents: held,
  });

  it("reads each state as its offer", () => {
    expect(acceptInspection({ homePath: "C:\\homes\\ada", dbPath: "C:\\homes\\ada\\memory.db", marked: true })).toEqual({
      marked: true,
      homePath: "C:\\homes\\ada",
      separator: "\\",
    });
    expect(acceptInspection(unmarked("pending", contents, ["add-personas"]))).toMatchObject({
      offer: { kind: "update", expectedPending: ["add-personas"] },
      contents,
    });
    expect(acceptInspection(unmarked("current", contents))).toMatchObject({ offer: { kind: "mark", expectedPending: [] } });
    expect(acceptInspection(unmarked("ahead", null))).toMatchObject({
      offer: { kind: "refuse", text: expect.stringContaining("newer Ostrel") as unknown },
    });
    expect(acceptInspection(unmarked("missing", null))).toMatchObject({
      offer: { kind: "refuse", text: "This folder holds no Ostrel database." },
    });
  });

  it.each<[string, unknown]>([
    ["current without contents", unmarked("current", null)],
    ["ahead with contents", unmarked("ahead", contents)],
    ["a negative count", unmarked("pending", { ...contents, memories: -1 })],
    ["a fractional count", unmarked("pending", { ...contents, personas: 1.5 })],
    ["a count past the exact range", unmarked("pending", { ...contents, journeys: 2 ** 53 })],
    ["no report", { homePath: home, dbPath: `${home}/memory.db`, marked: false, contents: null }],
    ["an unknown state", unmarked("strange", null)],
    ["another database path", { homePath: home, dbPath: `${home}/other.db`, marked: true }],
    ["a relative home", { homePath: "old-home", dbPath: "old-home/memory.db", marked: true }],
    ["what the host answers without a mark", { homePath: home, dbPath: `${home}/memory.db`, pending: [] }],
  ])("refuses %s", (_, value) => {
    expect(() => acceptInspection(value)).toThrow(inspectionFailure);
  });
});

describe("names", () => {
  it.each<[string, string]>([
    ["Édith Ünal", "edith-unal"],
    ["--a--", "a"],
    ["  Ada   Lovelace ", "ada-lovelace"],
    ["ÇA_va? 2", "ca-va-2"],
    ["日本", ""],
    [`${"a".repeat(79)} b`, "a".repeat(79)],
    ["a".repeat(85), "a".repeat(80)],
  ])("%s derives %s", (typed, name) => {
    expect(deriveOstrelName(typed)).toBe(name);
  });

  it("tells a usable name from the rest", () => {
    expect(ostrelNameProblem("")).toBe("Type a name for your Ostrel.");
    for (const name of ["a-b", "ada", "x1-2y"]) expect(isValidOstrelName(name)).toBe(true);
    for (const name of ["a--b", "-a", "A", "a_b", "a".repeat(81)]) {
      expect(ostrelNameProblem(name)).toBe("Use lowercase letters, digits and single hyphens, up to 80 characters.");
    }
    expect(normalizeName("  Ada \n Lovelace ")).toBe("Ada Lovelace");
    expect(normalizeName(" \t ")).toBeNull();
  });

  it.each<[string, string]>([
    // The cut counts characters, not UTF-16 units: no half of a surrogate pair is kept.
    [`${"a".repeat(79)}😀b`, `${"a".repeat(79)}😀`],
    ["😀".repeat(81), "😀".repeat(80)],
    [`${"𝒜 ".repeat(40)}z`, Array(40).fill("𝒜").join(" ")],
  ])("normalizing keeps 80 characters of %s", (typed, name) => {
    expect(normalizeName(typed)).toBe(name);
  });
});
