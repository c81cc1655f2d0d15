// The personas slice of the root store: the user's avatar, the personas Ostrel keeps as the
// sidebar lists them, their device-local names and pictures, and the persona dialogs.
// The records the persona commands answer, as the page accepts them (decode.ts).
export interface PersonaSummary {
  id: string;
  name: string | null;
  description: string | null;
}

export interface Persona {
  id: string;
  name: string | null;
  description: string | null;
  prompt: string;
  routingKeywords: string[];
  updatedAt: string;
}

export interface DeletionPreview {
  persona: string;
  heirs: string[];
  kept: { conversations: number; memories: number; runtime_sessions: number };
  deleted: { descriptors: number; identity_integrations: number; extension_bindings: number };
  cleared: { journey_defaults: string[]; sticky_default: boolean };
  digest: string;
  image: boolean;
}

export interface DeletionResult {
  backup: string | null;
  problem: string | null;
}


export type ListReading =
  | { state: "loading"; personas: PersonaSummary[] }
  | { state: "ready"; personas: PersonaSummary[] }
  | { state: "error"; personas: PersonaSummary[]; message: string };

export interface AvatarCard {
  busy: boolean;
  status: string | null;
}

export interface ImageAction {
  busy: boolean;
  error: string | null;
  saved: boolean;
}

export interface PersonaForm {
  name: string;
  description: string;
  prompt: string;
  keywords: string;
}

export type PersonaScreen =
  | { kind: "reading"; id: string; error: string | null }
  | {
      kind: "editing";
      id: string;
      persona: Persona;
      form: PersonaForm;
      saving: boolean;
      saved: boolean;
      error: string | null;
    };

export interface NewPersonaForm extends PersonaForm {
  id: string;
  idTyped: boolean;
  // Once a name, an id or a prompt has been typed, the rules are shown.
  touched: boolean;
  creating: boolean;
  error: string | null;
}

export type DeletionDialog = {
  id: string;
  label: string;
  preview: DeletionPreview | null;
  previewing: boolean;
  deleting: boolean;
  error: string | null;
};

export interface PersonasState {
  avatar: string | null;
  avatarError: string | null;
  avatarCard: AvatarCard;
  list: ListReading;
  // Entries set in this page life win over those a load brings later.
  images: Readonly<Record<string, string>>;
  names: Readonly<Record<string, string>>;
  imageAction: ImageAction;
  screen: PersonaScreen | null;
  creation: NewPersonaForm | null;
  deletion: DeletionDialog | null;
  // The personas view's notice after a deletion (its problem, when there was one).
  notice: string | null;
}

export const initialPersonasState: PersonasState = {
  avatar: null,
  avatarError: null,
  avatarCard: { busy: false, status: null },
  list: { state: "loading", personas: [] },
  images: {},
  names: {},
  imageAction: { busy: false, error: null, saved: false },
  screen: null,
  creation: null,
  deletion: null,
  notice: null,
};
