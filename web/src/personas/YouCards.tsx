// The settings section "You": the name the person goes by and the avatar.
import { updatePreferences, useRoot } from "../store";
import { homeUserDisplayName } from "./identity";
import { usePerson } from "./hooks";
import { PictureControl } from "./PictureControl";
import { chooseUserAvatar, removeUserAvatar } from "./service";
import { t } from "../texts";

export function NameCard() {
  const value = useRoot((state) => state.preferences.userDisplayName ?? "");
  const homeUser = useRoot((state) => state.firstRun.diagnostic?.ostrelUser);
  return (
    <section className="settings-card" aria-label={t("Name")}>
      <h3>{t("Name")}</h3>
      <p className="settings-hint">{t("Shown at the top right and on your turns. Leave it empty to use your Ostrel home's name.")}</p>
      <input
        type="text"
        aria-label={t("Your name")}
        maxLength={80}
        placeholder={homeUserDisplayName(homeUser) ?? t("Your name")}
        value={value}
        onChange={(event) => {
          const userDisplayName = event.target.value;
          updatePreferences((preferences) => ({ ...preferences, userDisplayName }));
        }}
      />
    </section>
  );
}

export function AvatarCard() {
  const { initial, avatar } = usePerson();
  const card = useRoot((state) => state.personas.avatarCard);
  const loadError = useRoot((state) => state.personas.avatarError);
  const status = card.status ?? loadError;
  return (
    <section className="settings-card" aria-label={t("User avatar")}>
      <h3>{t("User avatar")}</h3>
      <p className="settings-hint">{t("A photo beside your messages, kept on this computer.")}</p>
      <PictureControl
        className="round"
        image={avatar}
        description={t("Current user avatar")}
        fallback={initial}
        busy={card.busy}
        chooseLabel={t("Choose photo…")}
        replaceLabel={t("Replace photo…")}
        busyLabel={t("Updating…")}
        removeLabel={t("Remove photo")}
        onChoose={() => void chooseUserAvatar()}
        onRemove={() => void removeUserAvatar()}
        note={t("PNG, JPEG, or WebP up to 5 MiB. Kept only on this computer.")}
      />
      <p className="settings-status" role="status" data-testid="avatar-status">
        {status ?? ""}
      </p>
    </section>
  );
}
