// What an empty conversation offers before the first message: the four suggestions,
// the setup message the app writes for a new Journey, and how far the Journey is from
// ready. The messages are written for the agent, in the Journey's language where the
// app has one (Brazilian Portuguese), else in English naming the language.
import { languageNames as journeyLanguageNames } from "../briefing";
import { t, type SimpleKey } from "../texts";

// The language table is the briefing's; the texts here index it by any stored code.
const languageNames: Readonly<Record<string, string>> = journeyLanguageNames;

export interface Suggestion {
  // Shown with t(); the message is written for the agent, in the Journey's language.
  label: SimpleKey;
  message: string;
}

const suggestionTexts: readonly { label: SimpleKey; en: string; pt: string }[] = [
  {
    label: "Understand where we are",
    en: "Summarize the current state of this Journey and identify the most important next step.",
    pt: "Resuma o estado atual desta Journey e aponte o próximo passo mais importante.",
  },
  {
    label: "Explore the current tension",
    en: "Help me explore the main tension in this Journey before deciding what to do.",
    pt: "Ajude-me a explorar a principal tensão desta Journey antes de eu decidir o que fazer.",
  },
  {
    label: "Recognize what wants continuity",
    en: "Review what has already been accomplished and what now needs continuity.",
    pt: "Revise o que já foi realizado e o que agora precisa de continuidade.",
  },
  {
    label: "Think out loud",
    en: "I want to think out loud about this Journey. Help me clarify the thread without rushing to a conclusion.",
    pt: "Quero pensar em voz alta sobre esta Journey. Ajude-me a clarear o fio, sem correr para uma conclusão.",
  },
];

/* eslint-disable texts/from-tables -- the messages below are written for the agent, in the
   Journey's language, from the English and Portuguese pairs they are given in */
function languageNote(language: string): string {
  return ` This Journey's language is ${languageNames[language] ?? language} (\`${language}\`): reply in it.`;
}

// `language` is the Journey's stored language code, or null when it has none.
export function suggestions(language: string | null): Suggestion[] {
  return suggestionTexts.map(({ label, en, pt }) => {
    if (language === "pt-BR") {
      return { label, message: pt };
    }
    return { label, message: language === null || language === "en" ? en : en + languageNote(language) };
  });
}

export interface SetupFacts {
  journeyId: string;
  name: string;
  // The names of its ancestors, from the root down.
  ancestors: readonly string[];
  description: string;
  // The Journey's folder as the workspace shows it; empty when unknown.
  folder: string;
  language: string | null;
}

const maxDescription = 600;

function descriptionText(description: string): string {
  const collapsed = description.replace(/\s+/g, " ").trim();
  return collapsed.length > maxDescription ? `${collapsed.slice(0, maxDescription)}…` : collapsed;
}

function englishSetup(facts: SetupFacts, description: string, under: string): string[] {
  const { journeyId, folder, language } = facts;
  return [
    `Let's set up the Journey "${facts.name}"${under === "" ? "" : `, under ${under}`}.`,
    description === "" ? "" : `I describe it like this: "${description}".`,
    folder === "" ? "" : `Its folder is \`${folder}\`, where the app has already written the starting files.`,
    `Read its briefing with \`ostrel identity get journey ${journeyId}\` and write it whole, as its Working Agreement says, keeping its title, its Status and every section you did not write. Make the Description one or two paragraphs of prose, with no lists or headings. Add an \`## Agentic Field\` section with the main paths of the folder, what each holds and what it is for, and a \`## Trails\` section with the findings, decisions and documents that will guide future requests, each with the path where it is documented. Replace Stage and Current focus with what is true now.`,
    "If the folder holds more than the starting files, list it two levels deep first, skipping `node_modules` and caches. If this Journey has children, only name them and leave what is theirs to them. Fill in `project/readme.md` from what you understood of the proposal, keeping its sections.",
    'Draw an icon for this Journey as `icon.svg` at the root of its folder: one central symbol, square with `viewBox="0 0 1024 1024"`, no text, no embedded images, no external references or scripts, at most three solid colours on a transparent background, readable at 32 px on light and dark. Convert it to `icon.png`, 1024 by 1024 with a transparent background, using a tool this machine already has and installing nothing, and check that its corners are transparent; if there is no such tool, say so and keep only the SVG. If either file already exists, leave it and tell me.',
    language === null
      ? "Write in the language its `## Language` section names, and reply in that language from now on."
      : `This Journey's language is ${languageNames[language] ?? language} (\`${language}\`): write in it and reply in it from now on.`,
    "End this turn as the Working Agreement says: tell me what changed and recommend the next command I can give.",
  ];
}

function portugueseSetup(facts: SetupFacts, description: string, under: string): string[] {
  const { journeyId, folder } = facts;
  return [
    `Vamos configurar a Journey "${facts.name}"${under === "" ? "" : `, dentro de ${under}`}.`,
    description === "" ? "" : `Eu a descrevo assim: "${description}".`,
    folder === "" ? "" : `A pasta dela é \`${folder}\`, onde o app já escreveu os arquivos iniciais.`,
    `Leia o briefing dela com \`ostrel identity get journey ${journeyId}\` e escreva-o inteiro, como diz o Working Agreement dele, mantendo o título, o Status e toda seção que você não escreveu. Faça a Description com um ou dois parágrafos de prosa, sem listas nem subtítulos. Acrescente uma seção \`## Agentic Field\` com os principais caminhos da pasta, o que cada um guarda e para que serve, e uma seção \`## Trails\` com as descobertas, decisões e documentos que vão orientar pedidos futuros, cada um com o caminho onde está documentado. Troque o Stage e o Current focus pelo que é verdadeiro agora.`,
    "Se a pasta tiver mais do que os arquivos iniciais, liste-a até dois níveis antes, ignorando `node_modules` e caches. Se esta Journey tiver filhas, apenas nomeie-as e deixe o que é delas com elas. Preencha o `project/readme.md` com o que você entendeu da proposta, mantendo as seções dele.",
    'Desenhe um ícone para esta Journey em `icon.svg`, na raiz da pasta: um único símbolo central, quadrado, com `viewBox="0 0 1024 1024"`, sem texto, sem imagens embutidas, sem referências externas nem scripts, com no máximo três cores sólidas sobre fundo transparente, legível em 32 px sobre fundo claro e escuro. Converta-o em `icon.png`, de 1024 por 1024 com fundo transparente, com uma ferramenta que esta máquina já tenha, sem instalar nada, e confira que os cantos ficaram transparentes; se não houver ferramenta, diga isso e deixe só o SVG. Se um dos dois arquivos já existir, não o substitua e me avise.',
    "O idioma desta Journey é português do Brasil (`pt-BR`): escreva nele e, daqui em diante, responda nele.",
    "Termine este turno como diz o Working Agreement: diga o que mudou e recomende o próximo comando que eu posso dar.",
  ];
}

/* eslint-enable texts/from-tables */

export function setupMessage(facts: SetupFacts): string {
  const description = descriptionText(facts.description);
  const under = facts.ancestors.join(" / ");
  const folder = facts.folder.trim();
  const sentences =
    facts.language === "pt-BR"
      ? portugueseSetup({ ...facts, folder }, description, under)
      : englishSetup({ ...facts, folder }, description, under);
  return sentences.filter((sentence) => sentence !== "").join(" ");
}

// What the briefing check found (its sections are the briefing's own).
export interface BriefingCheck {
  hasWorkingAgreement: boolean;
  // Sections not written yet, by heading.
  notWritten: readonly string[];
  // The Language and Working Agreement sections are as the app wrote them.
  appSectionsAsWritten: boolean;
}

export type ReadinessLevel = "not_ready" | "ready_to_talk" | "complete";

export interface JourneyReadiness {
  level: ReadinessLevel;
  hasFolder: boolean;
  hasDescription: boolean;
  notWritten: readonly string[];
  appSectionsAsWritten: boolean;
}

export interface ReadinessFacts {
  projectPath: string;
  // The workspace preview's note about the folder, if it has one.
  folderNote: string | null;
  description: string;
  briefing: BriefingCheck;
}

export function journeyReadiness(facts: ReadinessFacts): JourneyReadiness {
  const hasFolder = facts.projectPath.trim() !== "" && facts.folderNote === null;
  const hasDescription = facts.description.trim() !== "";
  const { notWritten, appSectionsAsWritten } = facts.briefing;
  const level: ReadinessLevel =
    !hasFolder || !hasDescription
      ? "not_ready"
      : notWritten.length === 0 && appSectionsAsWritten
        ? "complete"
        : "ready_to_talk";
  return { level, hasFolder, hasDescription, notWritten, appSectionsAsWritten };
}

const sectionExplanations: Readonly<Record<string, SimpleKey>> = {
  "Agentic Field": "the map of the folder, so the agent knows where your files are and where to put new ones",
  Trails: "where findings, decisions and documents are kept, so the work is not done twice",
};

// The briefing's own Description section is not the Journey's description the line before
// it speaks of: named alike, a card would say "Description: written" and "Description, not
// written yet" one under the other.
const sectionNames: Readonly<Record<string, SimpleKey>> = {
  Description: "The briefing's Description section",
};

// The card's lines after its heading. `folderLabel` is the workspace's label of the
// folder, null when it has none.
export function readinessLines(readiness: JourneyReadiness, folderLabel: string | null): string[] {
  const lines = [
    readiness.hasFolder
      ? t("Folder: {folder}. Your files live here, and the agent works here.", { folder: folderLabel ?? t("registered") })
      : t("No folder of its own yet: the agent works in {folder}.", { folder: folderLabel ?? t("a folder the app chooses") }),
    readiness.hasDescription
      ? t("Description: written. The agent starts from it.")
      : t("No description yet. Without it the agent has little to start from."),
    ...readiness.notWritten.map((heading) => {
      const explanation = sectionExplanations[heading];
      const named = sectionNames[heading];
      const section = named === undefined ? heading : t(named);
      return explanation === undefined
        ? t("{section}, not written yet.", { section })
        : t("{section}, not written yet: {explanation}.", { section, explanation: t(explanation) });
    }),
  ];
  if (!readiness.appSectionsAsWritten) {
    lines.push(t("The Language or Working Agreement section is not the app's text."));
  }
  lines.push(
    t("Complete when the briefing has all its sections, and the app's own two as it wrote them."),
    t("Also possible, never required: an image for the Journey, and a canvas, a page the agent draws to show where the work stands."),
  );
  return lines;
}
