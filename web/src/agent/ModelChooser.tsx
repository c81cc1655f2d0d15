// Choosing the model of a conversation: the model button, the menu of model intents it
// opens, and the "Choose model and thinking" dialog.
import { useRef, useState } from "react";

import { Modal, usePopover } from "../modal";
import {
  isAvailable,
  levelAfterModelChange,
  modelKey,
  readModelKey,
  selectionOfKey,
  unavailabilityNote,
  type PiModelRow,
} from "./catalog";
import {
  AgentMessage,
  CatalogLine,
  LevelSelect,
  ModelSelect,
  useAgent,
  useCurrentConversation,
  useEffectiveProfile,
  useJourneyName,
  useModelOptions,
  useModelNamesKnown,
  useProviderRows,
} from "./hooks";
import { activeIntent, orderedBindings, providerOrderInEffect, type ModelIntent, type ModelIntentBinding } from "./intents";
import { bindingText } from "./IntentsEditor";
import { bindingLabel, selectionText, thinkingLabel } from "./names";
import { configForSend, configLabel, displayName } from "./providerConfig";
import {
  closeProfileDialog,
  clearAgentMessage,
  inheritGlobalDefaults,
  openProfileDialog,
  saveOverride,
  showAgentMessage,
} from "./service";
import {
  conversationKey,
  journeyDefaultProfile,
  type EffectiveProfile,
  type ModelSelection,
  type OverrideProfile,
  type ThinkingLevel,
} from "./settings";
import { t } from "../texts";

function firstAvailable(bindings: ModelIntentBinding[], rows: readonly PiModelRow[]): ModelIntentBinding | undefined {
  return bindings.find((binding) => isAvailable(rows, binding.model));
}

function useSendLabel(profile: EffectiveProfile) {
  const applied = useAgent((slice) => slice.applied);
  const rows = useAgent((slice) => slice.catalogRows);
  const config = configForSend(applied, profile);
  return {
    label: configLabel(config, config.safeTestMode ? undefined : profile.thinkingLevel),
    display: displayName(config, rows),
  };
}

function IntentItem({
  intent,
  order,
  active,
  onChoose,
}: {
  intent: ModelIntent;
  order: string[];
  active: ModelIntentBinding | null;
  onChoose: (binding: ModelIntentBinding) => void;
}) {
  const rows = useAgent((slice) => slice.catalogRows);
  const bindings = orderedBindings(intent, order);
  const available = firstAvailable(bindings, rows);
  const first = bindings[0];
  const shown = active ?? available ?? first;
  const note = available === undefined && first !== undefined ? unavailabilityNote(rows, first.model) : null;
  return (
    <>
      <button
        type="button"
        role="menuitemradio"
        aria-checked={active !== null}
        aria-current={active !== null ? "true" : undefined}
        disabled={available === undefined}
        onClick={() => {
          if (available !== undefined) onChoose(available);
        }}
      >
        <span>{intent.label}</span>
        {intent.whenToUse !== undefined && <small>{intent.whenToUse}</small>}
        {shown !== undefined && <small>{bindingText(shown)}</small>}
        {note !== null && <small>{note}</small>}
      </button>
      {bindings.length > 1 && (
        <div role="group" aria-label={t("Providers for {label}", { label: intent.label })}>
          {bindings.map((binding) => (
            <button
              key={binding.model.provider}
              type="button"
              role="menuitemradio"
              aria-checked={active === binding}
              aria-label={t("{label} with {model}", { label: intent.label, model: selectionText(binding.model) })}
              title={bindingText(binding)}
              disabled={!isAvailable(rows, binding.model)}
              onClick={() => {
                onChoose(binding);
              }}
            >
              {binding.model.provider}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

function IntentMenu({ journeyId, threadId, onClose }: { journeyId: string; threadId: string | null; onClose: () => void }) {
  useProviderRows();
  const intents = useAgent((slice) => slice.intents);
  const settings = useAgent((slice) => slice.settings);
  const profile = useEffectiveProfile(journeyId, threadId);
  const journeyName = useJourneyName(journeyId);
  const { label } = useSendLabel(profile);
  const active = activeIntent(intents, profile);
  const order = providerOrderInEffect(intents);
  const key = conversationKey(journeyId, threadId);
  const allGlobal = profile.modelSource === "global" && profile.thinkingSource === "global";
  const ownChoice = profile.modelSource === "conversation" || profile.thinkingSource === "conversation";
  const journeyDefault = journeyDefaultProfile(settings, journeyId);
  const choose = (intent: ModelIntent, binding: ModelIntentBinding) => {
    onClose();
    void saveOverride(
      "conversation",
      key,
      { model: binding.model, thinkingLevel: binding.thinkingLevel },
      t("This conversation now uses “{label}” with {model}.", { label: intent.label, model: selectionText(binding.model) }),
    );
  };
  return (
    <div className="agent-menu" role="menu" aria-label={t("Model intents")}>
      {active === null && !allGlobal && <p>{t("Currently {model} — not saved as an intent.", { model: label })}</p>}
      {intents.intents.length === 0 ? (
        <p>{t("No intents yet. Name the configurations you reach for in Settings › Models.")}</p>
      ) : (
        intents.intents.map((intent) => (
          <IntentItem
            key={intent.id}
            intent={intent}
            order={order}
            active={active?.intent === intent ? active.binding : null}
            onChoose={(binding) => {
              choose(intent, binding);
            }}
          />
        ))
      )}
      <hr role="separator" />
      {ownChoice && (
        <button
          type="button"
          role="menuitem"
          onClick={() => {
            onClose();
            void saveOverride("conversation", key, {}, t("This conversation now follows {journey}.", { journey: journeyName }));
          }}
        >
          {t("Follow the Journey default")}{" "}<small>{selectionText(journeyDefault.model)}</small>
        </button>
      )}
      <button
        type="button"
        role="menuitemradio"
        aria-checked={allGlobal}
        onClick={() => {
          onClose();
          void inheritGlobalDefaults(journeyId, key, t("{journey} now inherits global agent defaults.", { journey: journeyName }));
        }}
      >
        {t("Use global defaults")}{" "}<small>{selectionText(settings.globalProfile.model)}</small>
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onClose();
          clearAgentMessage();
          openProfileDialog(journeyId, threadId);
        }}
      >
        {t("Open full selector…")}
      </button>
    </div>
  );
}

// The model button of a conversation: what its next turn runs with; it opens the menu.
export function ModelButton({ journeyId, threadId }: { journeyId: string; threadId: string | null }) {
  const [open, setOpen] = useState(false);
  const control = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  // Escape, or a press outside, closes the menu.
  usePopover(open, {
    element: control,
    anchor: button,
    close: () => {
      setOpen(false);
    },
  });
  // The model's name comes with Pi's provider rows.
  useProviderRows();
  const namesKnown = useModelNamesKnown();
  const intents = useAgent((slice) => slice.intents);
  const profile = useEffectiveProfile(journeyId, threadId);
  const { display } = useSendLabel(profile);
  const active = activeIntent(intents, profile);
  // Pi's default thinking is not named: it is what Pi does when nothing is chosen.
  const text =
    active !== null
      ? t("{label} with {model}", { label: active.intent.label, model: display })
      : profile.thinkingLevel === "pi-default"
        ? display
        : `${display} · ${thinkingLabel(profile.thinkingLevel)}`;
  // Its place is kept while the name is still to come.
  if (!namesKnown) return <div className="agent-model-control" aria-busy="true" ref={control} />;
  return (
    <div className="agent-model-control" ref={control}>
      <button
        ref={button}
        type="button"
        className="agent-model-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          setOpen(!open);
        }}
      >
        {text}
      </button>
      {open && (
        <IntentMenu
          journeyId={journeyId}
          threadId={threadId}
          onClose={() => {
            setOpen(false);
          }}
        />
      )}
    </div>
  );
}

type Choice<T> = T | "inherit";

function ProfileDialog({ journeyId, threadId }: { journeyId: string; threadId: string | null }) {
  const rows = useAgent((slice) => slice.catalogRows);
  const settings = useAgent((slice) => slice.settings);
  const saving = useAgent((slice) => slice.status === "saving");
  const options = useModelOptions();
  const profile = useEffectiveProfile(journeyId, threadId);
  const journeyName = useJourneyName(journeyId);
  const fromProfile = (): { model: Choice<string>; level: Choice<ThinkingLevel> } => ({
    model: profile.modelSource === "global" ? "inherit" : modelKey(profile.model),
    level: profile.thinkingSource === "global" ? "inherit" : profile.thinkingLevel,
  });
  // Refilled whenever the effective profile itself changes.
  const profileKey = `${modelKey(profile.model)}|${profile.modelSource}|${profile.thinkingLevel}|${profile.thinkingSource}`;
  const [held, setHeld] = useState(() => ({ source: profileKey, choice: fromProfile() }));
  let choice = held.choice;
  if (held.source !== profileKey) {
    choice = fromProfile();
    setHeld({ source: profileKey, choice });
  }
  const setChoice = (next: typeof choice) => {
    setHeld({ source: profileKey, choice: next });
  };

  const selected: ModelSelection | null =
    choice.model === "inherit" ? settings.globalProfile.model : selectionOfKey(choice.model);
  const global = settings.globalProfile;
  const journeyDefault = journeyDefaultProfile(settings, journeyId);
  const key = conversationKey(journeyId, threadId);
  const close = () => {
    if (!saving) closeProfileDialog();
  };
  const chosenFields = (): OverrideProfile | null => {
    const fields: OverrideProfile = {};
    if (choice.model !== "inherit") {
      try {
        fields.model = readModelKey(choice.model);
      } catch (refusal) {
        showAgentMessage((refusal as Error).message);
        return null;
      }
    }
    if (choice.level !== "inherit") fields.thinkingLevel = choice.level;
    return fields;
  };
  const finish = async (saved: Promise<boolean>) => {
    if (await saved) closeProfileDialog();
  };
  return (
    <Modal
      label={t("Choose agent profile")}
      eyebrow={journeyName}
      title={t("Choose model and thinking")}
      close={{ onClose: close, disabled: saving, text: t("Close") }}
      onEscape={saving ? null : close}
      onBackdrop={close}
      className="agent-dialog"
      footer={
        <>
          <button
            type="button"
            disabled={saving}
            onClick={() => {
              const fields = chosenFields();
              if (fields !== null) void finish(saveOverride("conversation", key, fields, t("This conversation now uses its own model.")));
            }}
          >
            {t("Use model for this conversation")}
          </button>
          <button
            type="button"
            disabled={saving}
            onClick={() => {
              const fields = chosenFields();
              if (fields !== null) {
                void finish(saveOverride("journey", journeyId, fields, t("Agent profile saved for {journey}.", { journey: journeyName })));
              }
            }}
          >
            {t("Use model for this Journey")}
          </button>
          <button
            type="button"
            disabled={saving}
            onClick={() =>
              void finish(inheritGlobalDefaults(journeyId, key, t("{journey} now inherits global agent defaults.", { journey: journeyName })))
            }
          >
            {t("Use global defaults")}
          </button>
          <button type="button" disabled={saving} onClick={close}>
            {t("Cancel")}
          </button>
        </>
      }
    >
      <p>{t("Save it for this conversation alone, or for every conversation in this Journey that has not chosen its own.")}</p>
      <ModelSelect
        label={t("Provider and model")}
        options={options}
        catalog={rows}
        value={choice.model}
        inherit={t("Inherit · do not set here")}
        disabled={saving}
        noteFor={selected}
        onChange={(value) => {
          let level = choice.level;
          if (value !== "inherit" && level !== "inherit") {
            try {
              level = levelAfterModelChange(rows, readModelKey(value), level);
            } catch {
              // kept; saving reads the key back and tells
            }
          }
          setChoice({ model: value, level });
        }}
      />
      <LevelSelect
        label={t("Thinking level")}
        catalog={rows}
        model={selected ?? global.model}
        value={choice.level}
        inherit={t("Inherit · do not set here")}
        disabled={saving}
        onChange={(level) => {
          setChoice({ ...choice, level });
        }}
      />
      <p className="settings-note">
        {t("Journey default · {journeyModel} · Global default · {globalModel}", {
          journeyModel: bindingLabel(journeyDefault.model, journeyDefault.thinkingLevel),
          globalModel: bindingLabel(global.model, global.thinkingLevel),
        })}
      </p>
      <p className="settings-note">{t("The choice applies from the next message; what was already said stays as it is.")}</p>
      <AgentMessage />
      <CatalogLine />
    </Modal>
  );
}

// The model button of a Journey not started yet, drawn in its start panel, so that it can
// be given its model before its first turn; once started, the composer's footer holds it.
export function StartPanelModelButton() {
  const { journeyId, threadId } = useCurrentConversation();
  return journeyId === null ? null : (
    <footer className="agent-start-model" aria-label={t("Agent session status")}>
      <ModelButton journeyId={journeyId} threadId={threadId} />
    </footer>
  );
}

// The profile dialog of the open conversation, while it is open.
export function ConversationModelControls() {
  const dialog = useAgent((slice) => slice.profileDialog);
  return dialog === null ? null : <ProfileDialog journeyId={dialog.journeyId} threadId={dialog.threadId} />;
}
