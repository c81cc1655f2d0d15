// The provider configuration a turn is sent with: the session's applied controls (never
// stored) with the effective model put in at send time.
import type { PiModelRow } from "./catalog";
import type { EffectiveProfile, InvocationMode, ThinkingLevel } from "./settings";
import { t } from "../texts";
import { modelName, providerName } from "./names";
// The root store imports this file through the agent's slice, and the record's index leads
// back to the store, so the record's types come from their own file (it imports nothing).
// eslint-disable-next-line no-restricted-imports
import type { ProviderConfig } from "../record/types";

export type { ProviderConfig };

export function defaultProviderConfig(mode: InvocationMode = "ostrel"): ProviderConfig {
  return { command: "pi", args: ["--print"], useStdin: false, safeTestMode: false, invocationMode: mode };
}

export function testProviderConfig(): ProviderConfig {
  return { command: "cat", args: [], useStdin: true, safeTestMode: true, invocationMode: "raw" };
}

const profileFlags = ["--provider", "--model", "--thinking"] as const;

function argumentAfter(args: readonly string[], flag: string): string | undefined {
  const at = args.indexOf(flag);
  return at < 0 ? undefined : args[at + 1];
}

export function configLabel(config: ProviderConfig, level?: ThinkingLevel): string {
  if (config.safeTestMode) {
    return "safe-test/cat";
  }
  const provider = argumentAfter(config.args, "--provider") ?? "default-provider";
  const model = argumentAfter(config.args, "--model") ?? "default-model";
  const label = `${provider}/${model}`;
  return level === undefined || level === "pi-default" ? label : `${label} · ${level}`;
}

export function displayName(config: ProviderConfig, catalog: readonly PiModelRow[]): string {
  return labelDisplayName(configLabel(config), catalog);
}

// The name of a configuration's label as a run keeps it ("{provider}/{model}", or the test
// configuration's): the model by its name, with its provider's when another provider offers a
// model of that id.
export function labelDisplayName(label: string, catalog: readonly PiModelRow[]): string {
  const at = label.indexOf("/");
  if (label === "safe-test/cat" || at < 0) return label;
  const selection = { provider: label.slice(0, at), model: label.slice(at + 1) };
  const providers = new Set(catalog.filter((row) => row.model === selection.model).map((row) => row.provider));
  return providers.size > 1 ? `${providerName(selection.provider)} / ${modelName(selection)}` : modelName(selection);
}

// The applied arguments without any provider, model or thinking choice of their own,
// then the effective profile's.
export function configForSend(applied: ProviderConfig, profile: EffectiveProfile): ProviderConfig {
  if (applied.safeTestMode) {
    return applied;
  }
  const args: string[] = [];
  for (let i = 0; i < applied.args.length; i += 1) {
    const arg = applied.args[i] ?? "";
    if ((profileFlags as readonly string[]).includes(arg)) {
      i += 1;
      continue;
    }
    if (profileFlags.some((flag) => arg.startsWith(`${flag}=`))) {
      continue;
    }
    args.push(arg);
  }
  args.push("--provider", profile.model.provider, "--model", profile.model.model);
  if (profile.thinkingLevel !== "pi-default") {
    args.push("--thinking", profile.thinkingLevel);
  }
  return { ...applied, args, invocationMode: profile.invocationMode };
}

export function configProblems(config: ProviderConfig): string[] {
  const problems: string[] = [];
  if (config.command.trim() === "") {
    problems.push(t("Provider command is required."));
  }
  if (config.command.includes("/") && config.command.includes("..")) {
    problems.push(t("Provider command must not contain parent-directory traversal."));
  }
  if (config.args.some((arg) => arg.includes("\0"))) {
    problems.push(t("Provider arguments must not contain null bytes."));
  }
  if (config.invocationMode !== "raw" && config.invocationMode !== "ostrel") {
    problems.push(t("Provider invocation mode is unsupported."));
  }
  return problems;
}

export function splitArguments(text: string): string[] {
  return text.split(/\s+/).filter((piece) => piece !== "");
}

// The profile flags typed into the arguments field, in their fixed order.
export function typedProfileFlags(text: string): string[] {
  const words = splitArguments(text);
  return profileFlags.filter((flag) => words.includes(flag));
}

export interface ControlFields {
  command: string;
  args: string;
  useStdin: boolean;
  safeTestMode: boolean;
}

export function configFromFields(fields: ControlFields, mode: InvocationMode): ProviderConfig {
  if (fields.safeTestMode) {
    return testProviderConfig();
  }
  const command = fields.command.trim();
  return {
    command: command === "" ? "pi" : command,
    args: splitArguments(fields.args),
    useStdin: fields.useStdin,
    safeTestMode: false,
    invocationMode: mode,
  };
}

export function fieldsFromConfig(config: ProviderConfig): ControlFields {
  return {
    command: config.command,
    args: config.args.join(" "),
    useStdin: config.useStdin,
    safeTestMode: config.safeTestMode,
  };
}
