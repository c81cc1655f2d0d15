// What the back end answers the reads the window makes as it starts on a home with its
// Journeys: the version, the home folder, the registry and preferences documents given, no
// drafts, agent settings or model intents stored, no Pi models listed, and a close that quits.
import type { FakeShell } from "./fakeShell";

export function answerStartup<Shell extends FakeShell>(shell: Shell, start: { home: string; registry: unknown; preferences: unknown }): Shell {
  return shell
    .resolves("plugin:app|version", "0.4.0")
    .resolves("plugin:path|resolve_directory", start.home)
    .resolves("load_journey_registry", JSON.stringify(start.registry))
    .resolves("load_journey_preferences", JSON.stringify(start.preferences))
    .resolves("save_journey_preferences", null)
    .resolves("load_composer_drafts", null)
    .resolves("save_composer_drafts", null)
    .resolves("retire_legacy_parity_state", null)
    .resolves("load_agent_settings", null)
    .resolves("load_model_intents", null)
    .resolves("list_pi_models", [])
    .resolves("desktop_close_quits_app", true);
}
