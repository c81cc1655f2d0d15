// The settings window and the cards and tones the frame owns.
export { SettingsWindow } from "./SettingsWindow";
export { settingsSections } from "./sections";
export { playTone, settlementTone, toneChoices, toneNotes, type ToneName } from "./tones";
