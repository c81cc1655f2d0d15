// A Journey's look on this device: its custom picture, kept by the back end, or a system
// icon or the default, kept in the preferences. The Journey administration's appearance
// group applies these; each answers the message it shows.
import { errorText, invoke, isPngDataUrl } from "../bridge";
import type { JourneyAppearance, JourneyIconId } from "../preferences";
import { updatePreferences } from "../store";
import { withoutKey } from "./keyedMaps";
import { cacheJourneyImage, dropJourneyImage } from "./sidebar";
import { t, type SimpleKey } from "../texts";

export const journeyImageInvalid: SimpleKey = "The Journey's picture came back in a form Tesselin cannot show.";

// The file dialog, then the picture kept for the Journey and cached for its rows; the
// appearance is left as it is. Null when the dialog was cancelled.
export async function importJourneyPicture(journeyId: string): Promise<string | null> {
  const value = await invoke("import_journey_custom_image", { journeyId, title: t("Choose Journey image") });
  if (value === null) return null;
  if (!isPngDataUrl(value)) throw new Error(t(journeyImageInvalid));
  cacheJourneyImage(journeyId, value);
  return value;
}

export function setJourneyAppearance(journeyId: string, appearance: JourneyAppearance): void {
  updatePreferences((preferences) => ({
    ...preferences,
    journeyAppearanceById: { ...preferences.journeyAppearanceById, [journeyId]: appearance },
  }));
}

// The file dialog, then the picture as the Journey's custom appearance. Null when the
// dialog was cancelled (nothing changes); a failure is thrown with its text.
export async function chooseJourneyCustomImage(journeyId: string): Promise<string | null> {
  if ((await importJourneyPicture(journeyId)) === null) return null;
  setJourneyAppearance(journeyId, { kind: "custom" });
  return t("Picture saved on this computer.");
}

// A system icon, or the default with none: the stored picture is removed first.
export async function setJourneySystemAppearance(journeyId: string, icon: JourneyIconId | null): Promise<string> {
  await invoke("remove_journey_custom_image", { journeyId });
  dropJourneyImage(journeyId);
  updatePreferences((preferences) => ({
    ...preferences,
    journeyAppearanceById:
      icon === null
        ? withoutKey(preferences.journeyAppearanceById, journeyId)
        : { ...preferences.journeyAppearanceById, [journeyId]: { kind: "system", icon } },
  }));
  return icon === null ? t("Default Journey appearance restored on this device.") : t("System icon applied on this device.");
}

// After a Journey is deleted: its picture goes too; a failure is only logged.
export async function forgetJourneyImage(journeyId: string): Promise<void> {
  try {
    await invoke("remove_journey_custom_image", { journeyId });
  } catch (rejection) {
    console.warn(`Deleted Journey custom image could not be cleaned up. ${errorText(rejection)}`);
  }
  dropJourneyImage(journeyId);
}
