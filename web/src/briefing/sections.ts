// The briefing's sections: the two the app owns ("Language" and "Working Agreement") with
// the texts it writes for them, the merge that puts them into a briefing, and the check that
// tells which sections a briefing has and whether the app's two are as it writes them.
import { isJourneyLanguage, languageNames, type JourneyLanguage } from "./languages";
import { t } from "../texts";

export const LANGUAGE = "Language";
export const WORKING_AGREEMENT = "Working Agreement";
const CURRENT_FOCUS = "Current focus";

// The sections a briefing is expected to have, by name and the other headings accepted.
export const expectedSections: readonly { name: string; accepted: readonly string[] }[] = [
  { name: "Description", accepted: ["Description", "Descrição"] },
  { name: LANGUAGE, accepted: [LANGUAGE] },
  { name: WORKING_AGREEMENT, accepted: [WORKING_AGREEMENT] },
  { name: "Agentic Field", accepted: ["Agentic Field", "Campo Agêntico"] },
  { name: "Trails", accepted: ["Trails", "Trilhas"] },
  { name: CURRENT_FOCUS, accepted: [CURRENT_FOCUS] },
];

// A briefing over this many characters is long: every turn receives all of it.
export const LONG_BRIEFING = 12_000;

export function languageSectionLines(language: JourneyLanguage): string[] {
  const line =
    language === "pt-BR"
      ? "O idioma desta Journey é português do Brasil (`pt-BR`). Escreva nele: as respostas, as partes escritas deste briefing e os arquivos em `project/`, `process/` e `product/`. Os nomes de pastas e de arquivos e os títulos das seções deste briefing ficam como estão."
      : `This Journey's language is ${languageNames[language]} (\`${language}\`). Write in it: replies, the written parts of this briefing, and the files under \`project/\`, \`process/\` and \`product/\`. Folder names, file names and the headings of this briefing stay as they are.`;
  return [`## ${LANGUAGE}`, "", line];
}

function englishAgreement(journeyId: string): string[][] {
  return [
    [`## ${WORKING_AGREEMENT}`],
    ["The app keeps this section as it is. How we work changes in `process/agreements.md`, not here."],
    ["**Where things are kept.** This briefing is the index; the files are the content."],
    [
      "- `project/readme.md`: what this Journey is and why. `project/history.md`: what happened, dated.",
      "- `process/agreements.md`: how we work here, each agreement with its date and reason.",
      "- `product/readme.md`: what the work produces. `product/decisions.md`: each decision with its date and reason.",
    ],
    [
      "**The Agentic Field.** The Agentic Field is this Journey's folder: everything you can see from it is your territory of work and your documentary memory. When the person asks you to bring something into the field, put it in the folder where it fits, tell them where, and add it to the `## Agentic Field` section of this briefing if it is a main path. Copy rather than move the original unless they say to move it.",
    ],
    ["**Working terms.** Defaults the person can change:"],
    [
      "- After changing files, say what changed.",
      "- Ask before deleting or moving anything.",
      "- Say when unsure.",
      "- Follow this Journey's language.",
      "- End a turn by recommending the next command the person can give.",
    ],
    [
      "**End-of-turn review.** Before ending a turn, ask whether something durable happened: a decision, an agreement, a fact about the work, a change of direction, a new document or folder. If so, update the file it belongs to, or put the new material where it fits and point to it from the readme of its folder, and say so in one line. If not, touch nothing. When the work has a shape of its own and there is no `canvas-instructions.md`, write it and a first `canvas.md`, and say so in one line; after that, redraw `canvas.md` only when what it shows has changed.",
    ],
    [
      "**Learning.** When the person corrects how you work, record it in `process/agreements.md` with the date and the reason, and follow it from then on.",
    ],
    [
      "**Precedence.** Inside this Journey, this section and `process/agreements.md` come before the general guidance of the person's Ostrel identity. Safety and runtime constraints come before both.",
    ],
    [
      `**This briefing.** Read it with \`ostrel identity get journey ${journeyId}\`. Write it whole with \`ostrel identity set journey ${journeyId} --file <file>\`, keeping the Language and Working Agreement sections exactly as they are. Do not use \`ostrel journey update\` for the briefing, and never write to the Ostrel database directly.`,
    ],
  ];
}

function portugueseAgreement(journeyId: string): string[][] {
  return [
    [`## ${WORKING_AGREEMENT}`],
    ["O app mantém esta seção como está. O jeito de trabalhar muda em `process/agreements.md`, não aqui."],
    ["**Onde as coisas ficam.** Este briefing é o índice; os arquivos são o conteúdo."],
    [
      "- `project/readme.md`: o que é esta Journey e por quê. `project/history.md`: o que aconteceu, com data.",
      "- `process/agreements.md`: como trabalhamos aqui, cada acordo com a sua data e o seu motivo.",
      "- `product/readme.md`: o que o trabalho produz. `product/decisions.md`: cada decisão com a sua data e o seu motivo.",
    ],
    [
      "**O Campo Agêntico.** O Campo Agêntico é a pasta desta Journey: tudo o que você enxerga a partir dela é o seu território de trabalho e a sua memória documental. Quando a pessoa pedir para trazer algo para o campo, ponha-o na pasta onde cabe, diga onde ficou e acrescente-o à seção `## Agentic Field` deste briefing se for um caminho principal. Copie em vez de mover o original, a menos que a pessoa peça para mover.",
    ],
    ["**Termos de trabalho.** Padrões que a pessoa pode mudar:"],
    [
      "- Depois de mudar arquivos, diga o que mudou.",
      "- Pergunte antes de apagar ou mover qualquer coisa.",
      "- Diga quando não tiver certeza.",
      "- Siga o idioma desta Journey.",
      "- Termine o turno recomendando o próximo comando que a pessoa pode dar.",
    ],
    [
      "**Revisão de fim de turno.** Antes de terminar um turno, veja se algo durável aconteceu: uma decisão, um acordo, um fato sobre o trabalho, uma mudança de direção, um documento ou uma pasta novos. Se aconteceu, atualize o arquivo a que isso pertence, ou ponha o material novo onde ele cabe e aponte para ele a partir do readme da pasta, e diga isso numa linha. Se não, não toque em nada. Quando o trabalho tiver uma forma própria e não houver `canvas-instructions.md`, escreva esse arquivo e um primeiro `canvas.md`, e diga isso numa linha; depois disso, redesenhe `canvas.md` só quando o que ele mostra tiver mudado.",
    ],
    [
      "**Aprendizado.** Quando a pessoa corrigir o seu jeito de trabalhar, registre a correção em `process/agreements.md` com a data e o motivo, e siga-a dali em diante.",
    ],
    [
      "**Precedência.** Dentro desta Journey, esta seção e `process/agreements.md` vêm antes das orientações gerais da identidade Ostrel da pessoa. As restrições de segurança e de execução vêm antes de ambas.",
    ],
    [
      `**Este briefing.** Leia-o com \`ostrel identity get journey ${journeyId}\`. Escreva-o inteiro com \`ostrel identity set journey ${journeyId} --file <arquivo>\`, mantendo as seções Language e Working Agreement exatamente como estão. Não use \`ostrel journey update\` para o briefing e nunca escreva diretamente no banco de dados do Ostrel.`,
    ],
  ];
}

// The Working Agreement section for the Journey: in Brazilian Portuguese for "pt-BR", in
// English for every other language. An empty line stands between every two blocks.
export function workingAgreementLines(journeyId: string, language: JourneyLanguage): string[] {
  const blocks = language === "pt-BR" ? portugueseAgreement(journeyId) : englishAgreement(journeyId);
  return blocks.flatMap((block, index) => (index === 0 ? block : ["", ...block]));
}

export interface Section {
  heading: string;
  // The index of its heading line, and of the line after its last line.
  start: number;
  end: number;
}

const FENCE = /^\s*(```|~~~)/;
const SECTION_HEADING = /^##\s/;

// The sections of a text's lines: a line beginning with "##" and a white-space character
// starts one, unless a fenced code block holds it.
export function findSections(lines: readonly string[]): Section[] {
  const sections: Section[] = [];
  let fenced = false;
  lines.forEach((line, index) => {
    if (FENCE.test(line)) {
      fenced = !fenced;
      return;
    }
    if (fenced || !SECTION_HEADING.test(line)) return;
    const previous = sections.at(-1);
    if (previous !== undefined) previous.end = index;
    sections.push({ heading: line.slice(3).trim(), start: index, end: lines.length });
  });
  return sections;
}

const isBlank = (line: string) => line.trim() === "";

// Puts the app's two sections into a briefing for the Journey in `language`: each replaces
// the section of exactly its heading (down to that section's last line with text, so the
// blank lines that end it stay), or, when the briefing has none, goes before "Current focus"
// (else at the end). Line ends are kept as the briefing has them.
export function mergeAppSections(text: string, journeyId: string, language: JourneyLanguage): string {
  const crlf = text.includes("\r\n");
  const merged = mergeLf(crlf ? text.replace(/\r\n/g, "\n") : text, journeyId, language);
  return crlf ? merged.replace(/\n/g, "\r\n") : merged;
}

function mergeLf(text: string, journeyId: string, language: JourneyLanguage): string {
  const languageLines = languageSectionLines(language);
  const agreementLines = workingAgreementLines(journeyId, language);
  const wanted: [string, string[]][] = [
    [LANGUAGE, languageLines],
    [WORKING_AGREEMENT, agreementLines],
  ];
  if (text.trim() === "") return [...languageLines, "", ...agreementLines].join("\n");
  let lines = text.split("\n");
  const aside: string[][] = [];
  for (const [heading, replacement] of wanted) {
    const section = findSections(lines).find((candidate) => candidate.heading === heading);
    if (section === undefined) {
      aside.push(replacement);
      continue;
    }
    let last = section.end - 1;
    while (last > section.start && isBlank(lines[last] ?? "")) last -= 1;
    lines = [...lines.slice(0, section.start), ...replacement, ...lines.slice(last + 1)];
  }
  if (aside.length === 0) return lines.join("\n");
  const block = aside.flatMap((section, index) => (index === 0 ? section : ["", ...section]));
  const focus = findSections(lines).find((candidate) => candidate.heading === CURRENT_FOCUS);
  if (focus !== undefined) {
    const before = lines.slice(0, focus.start);
    const lastBefore = before.at(-1);
    const gap = lastBefore !== undefined && !isBlank(lastBefore) ? [""] : [];
    return [...before, ...gap, ...block, "", ...lines.slice(focus.start)].join("\n");
  }
  const finalLineEnd = text.endsWith("\n");
  if (finalLineEnd) lines = lines.slice(0, -1);
  const last = lines.at(-1);
  const gap = last !== undefined && !isBlank(last) ? [""] : [];
  return [...lines, ...gap, ...block, ...(finalLineEnd ? [""] : [])].join("\n");
}

// True when the briefing has a section of exactly one of the app's headings.
export function hasAppSection(text: string): boolean {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  return findSections(lines).some((section) => section.heading === LANGUAGE || section.heading === WORKING_AGREEMENT);
}

export type FixedState = "missing" | "as_written" | "changed";

export interface BriefingLanguage {
  code: string;
  name: string;
  known: boolean;
}

export interface BriefingCheck {
  sections: { name: string; present: boolean; heading: string | null }[];
  missing: string[];
  fixed: { language: FixedState; workingAgreement: FixedState };
  language: BriefingLanguage | null;
  characters: number;
  long: boolean;
}

const LANGUAGE_LINE = /^(?:This Journey's language is |O idioma desta Journey é )(.+?) \(`([^`]+)`\)\./;

function languageOf(code: JourneyLanguage): BriefingLanguage {
  return { code, name: languageNames[code], known: true };
}

// Checks a briefing for the Journey. `stored` is the Journey's stored language, else the one
// its Language section names.
export function checkBriefing(text: string, journeyId: string, stored: JourneyLanguage | null): BriefingCheck {
  const lines = text
    .replace(/\r\n/g, "\n")
    .split("\n")
    .map((line) => line.replace(/\s+$/u, ""));
  const found = findSections(lines);
  const sectionText = (section: Section) => lines.slice(section.start, section.end).join("\n").trim();
  const exact = (heading: string) => found.find((section) => section.heading === heading);

  const sections = expectedSections.map(({ name, accepted }) => {
    const lower = accepted.map((heading) => heading.toLowerCase());
    const match = found.find((section) => lower.includes(section.heading.toLowerCase()));
    return { name, present: match !== undefined, heading: match?.heading ?? null };
  });

  const languageSection = exact(LANGUAGE);
  let language: BriefingLanguage | null = stored === null ? null : languageOf(stored);
  if (language === null && languageSection !== undefined) {
    const line = lines.slice(languageSection.start + 1, languageSection.end).find((candidate) => !isBlank(candidate));
    const parsed = line === undefined ? null : LANGUAGE_LINE.exec(line);
    if (parsed !== null) {
      const [, name = "", code = ""] = parsed;
      language = isJourneyLanguage(code) ? languageOf(code) : { code, name, known: false };
    }
  }
  const knownCode = language?.known === true && isJourneyLanguage(language.code) ? language.code : null;

  const languageState: FixedState =
    languageSection === undefined
      ? "missing"
      : knownCode !== null && sectionText(languageSection) === languageSectionLines(knownCode).join("\n")
        ? "as_written"
        : "changed";
  const agreement = exact(WORKING_AGREEMENT);
  const agreementState: FixedState =
    agreement === undefined
      ? "missing"
      : (knownCode === null ? (["en", "pt-BR"] as const) : [knownCode]).some(
            (code) => sectionText(agreement) === workingAgreementLines(journeyId, code).join("\n"),
          )
        ? "as_written"
        : "changed";

  // Code points, as the companion counts them.
  const characters = Array.from(text).length;
  return {
    sections,
    missing: sections.filter((section) => !section.present).map((section) => section.name),
    fixed: { language: languageState, workingAgreement: agreementState },
    language,
    characters,
    long: characters > LONG_BRIEFING,
  };
}

// What the briefing view says of the check, one sentence a line.
export function checkLines(check: BriefingCheck): string[] {
  const present = check.sections.filter((section) => section.present);
  const lines = [
    present.length === 0
      ? t("No sections yet.")
      : t("Sections: {names}.", { names: present.map((section) => section.heading ?? section.name).join(", ") }),
  ];
  const notWritten = check.missing.filter((name) => name !== LANGUAGE && name !== WORKING_AGREEMENT);
  if (notWritten.length > 0) lines.push(t("Not written yet: {names}.", { names: notWritten.join(", ") }));
  const { language, workingAgreement } = check.fixed;
  if (language === "as_written" && workingAgreement === "as_written") {
    lines.push(t("The Language and Working Agreement sections are as the app writes them."));
  } else if (language === "missing" && workingAgreement === "missing") {
    lines.push(t("No Language or Working Agreement section from the app."));
  } else {
    for (const [name, state] of [
      [LANGUAGE, language],
      [WORKING_AGREEMENT, workingAgreement],
    ] as const) {
      if (state === "changed") lines.push(t("The {name} section is not the text the app writes for this Journey.", { name }));
      if (state === "missing") lines.push(t("No {name} section from the app.", { name }));
    }
  }
  if (check.language !== null) {
    lines.push(t("Language: {name} ({code}).", { name: check.language.name, code: check.language.code }));
  }
  if (check.long) {
    lines.push(t("This briefing is long: {count} characters, and every turn receives all of it.", { count: check.characters }));
  }
  return lines;
}

const TITLE_LINE = /^#\s+\S/;
const STATUS_LINE = /^\*\*(?:Status|Stage):\*\*/;

// The briefing as the view shows it: before its first section, without its title lines and
// its Status and Stage lines; the sections as they are.
export function shownBody(text: string): string {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  const first = findSections(lines)[0]?.start ?? lines.length;
  const head = lines.slice(0, first).filter((line) => !TITLE_LINE.test(line) && !STATUS_LINE.test(line));
  return [...head, ...lines.slice(first)].join("\n").trim();
}
