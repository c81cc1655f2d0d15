// The settings window: a modal dialog with one tab per section.
import { useRef, type KeyboardEvent } from "react";

import { Modal } from "../modal";
import { closeSettings, openSettings, useRoot, type SettingsSectionId } from "../store";
import { t } from "../texts";
import { NewJourneyLanguageCard } from "../briefing";
import { AgentModelsCards, InvocationControlsCard, InvocationModeCard } from "../agent";
import { OstrelHomeCard, RuntimeChannelCard } from "../first-run";
import { AvatarCard, NameCard } from "../personas";
import { LearningLine, OpenRouterPanel, ProvidersCard } from "../providers";
import { UpdatesSection } from "../updates";
import { AppearanceCard, ExtensionsCard, LanguageCard, PromptCacheNoticesCard, TurnCompletionSoundCard } from "./cards";
import { sectionIndexForKey, settingsSections } from "./sections";
import { VoiceSettingsCard } from "../voice";

function SectionContents({ section }: { section: SettingsSectionId }) {
  switch (section) {
    case "ostrel":
      return (
        <>
          <OstrelHomeCard />
          <OpenRouterPanel variant="settings" />
          <LearningLine />
        </>
      );
    case "you":
      return (
        <>
          <NameCard />
          <AvatarCard />
          <LanguageCard />
          <AppearanceCard />
          <NewJourneyLanguageCard />
        </>
      );
    case "voice":
      return (
        <>
          <TurnCompletionSoundCard />
          <VoiceSettingsCard />
        </>
      );
    case "extensions":
      return <ExtensionsCard />;
    case "advanced":
      return (
        <>
          <PromptCacheNoticesCard />
          <InvocationModeCard />
        </>
      );
    case "diagnostics":
      return (
        <>
          <RuntimeChannelCard />
          <InvocationControlsCard />
        </>
      );
    case "models":
      return (
        <>
          <ProvidersCard />
          <AgentModelsCards />
        </>
      );
    case "updates":
      return <UpdatesSection />;
  }
}

export function SettingsWindow() {
  const section = useRoot((state) => state.frame.settings.section);
  const tabs = useRef(new Map<SettingsSectionId, HTMLButtonElement>());

  const onKeyDown = (event: KeyboardEvent) => {
    const index = settingsSections.findIndex((item) => item.id === section);
    const next = sectionIndexForKey(event.key, index, settingsSections.length);
    const target = next === undefined ? undefined : settingsSections[next];
    if (target !== undefined) {
      event.preventDefault();
      openSettings(target.id);
      tabs.current.get(target.id)?.focus();
    }
  };

  return (
    <Modal
      label={t("Settings")}
      eyebrow={t("Settings")}
      title={t("Application settings")}
      close={{ onClose: closeSettings, text: t("Close") }}
      onEscape={closeSettings}
      onBackdrop={closeSettings}
      size="window"
      className="settings-window"
      backdropTestId="settings-backdrop"
    >
      <div className="settings-tabs" role="tablist" aria-label={t("Settings sections")} onKeyDown={onKeyDown}>
        {settingsSections.map((item) => (
          <button
            key={item.id}
            ref={(element) => {
              if (element === null) {
                tabs.current.delete(item.id);
              } else {
                tabs.current.set(item.id, element);
              }
            }}
            type="button"
            role="tab"
            id={`settings-tab-${item.id}`}
            aria-selected={item.id === section}
            aria-controls="settings-panel"
            tabIndex={item.id === section ? 0 : -1}
            onClick={() => {
              openSettings(item.id);
            }}
          >
            {t(item.label)}
          </button>
        ))}
      </div>
      <div className="settings-panel" role="tabpanel" id="settings-panel" aria-labelledby={`settings-tab-${section}`}>
        <SectionContents section={section} />
      </div>
    </Modal>
  );
}
