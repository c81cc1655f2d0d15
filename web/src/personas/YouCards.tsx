// The settings section "You": the name the person goes by and the avatar.
import { updatePreferences, useRoot } from "../store";
import { homeUserDisplayName } from "./identity";
import { usePerson } from "./hooks";
import { PictureControl } from "./PictureControl";
import { chooseUserAvatar, removeUserAvatar } from "./service";

export function NameCard() {
  const value = useRoot((state) => state.preferences.userDisplayName ?? "");
  const homeUser = useRoot((state) => state.firstRun.diagnostic?.ostrelUser);
  return (
    <section className="settings-card" aria-label="Name">
      <h3>Name</h3>
      <p className="settings-hint">Shown at the top right and on your turns. Leave it empty to use your Ostrel home&apos;s name.</p>
      <input
        type="text"
        aria-label="Your name"
        maxLength={80}
        placeholder={homeUserDisplayName(homeUser) ?? "Your name"}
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
    <section className="settings-card" aria-label="User avatar">
      <h3>User avatar</h3>
      <p className="settings-hint">Identify your messages with a channel-local photo.</p>
      <PictureControl
        className="round"
        image={avatar}
        description="Current user avatar"
        fallback={initial}
        busy={card.busy}
        chooseLabel="Choose photo…"
        replaceLabel="Replace photo…"
        busyLabel="Updating…"
        removeLabel="Remove photo"
        onChoose={() => void chooseUserAvatar()}
        onRemove={() => void removeUserAvatar()}
        note="PNG, JPEG, or WebP up to 5 MiB. Stored only in this app channel."
      />
      <p className="settings-status" role="status" data-testid="avatar-status">
        {status ?? ""}
      </p>
    </section>
  );
}
