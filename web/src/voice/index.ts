// Voice input: the microphone beside the composer, the install dialog, the settings card
// and the wrappers of the voice commands.
import "./voice.css";

export { MicrophoneButton, voiceIntent, type MicrophoneButtonProps, type VoiceIntent } from "./MicrophoneButton";
export { VoiceSettingsCard } from "./VoiceSettingsCard";
export { VoiceStrip } from "./VoiceStrip";
export { voiceErrorText } from "./errors";
export { cancelDictation, loadVoiceStatus, resetVoiceState, voiceStore } from "./state";
export { encodeVoiceWav, resampleTo16k, wavFromDecoded, wavFromSamples } from "./wav";
