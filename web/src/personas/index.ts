// Personas and the user's identity: the person, the avatar, the personas view and its
// screens, and what the transcript shows of who speaks.
export { AvatarCard, NameCard } from "./YouCards";
export { PersonButton } from "./PersonButton";
export { PersonaDialogs } from "./PersonaDialogs";
export { PersonasView, personaMatches, usePersonaMatches } from "./PersonasView";
export { PictureControl, type PictureControlProps } from "./PictureControl";
export { usePerson, usePersonaImage } from "./hooks";
export { person, personaColour, personaHue, personaLightColour, personaStyle, type Person } from "./identity";
export { builtinMedals, medalImage } from "./medals";
export { openPersonaScreen, startPersonas } from "./service";
