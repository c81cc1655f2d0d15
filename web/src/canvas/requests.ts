// The two requests the canvas writes into the composer for the person to read, change
// and send: teach the agent to draw the canvas, and ask it to redraw. Brazilian Portuguese
// for a Journey in "pt-BR"; English otherwise, ending with what the Journey's language is.
import type { JourneyLanguage } from "../preferences";

export interface RequestInputs {
  name: string;
  description: string;
  // The language the app keeps for the Journey, or null when it keeps none.
  language: JourneyLanguage | null;
  // The language's English name (for the language paragraph).
  languageName: string | null;
}

const QUOTE_LIMIT = 600;

function list(items: readonly string[]): string {
  return items.map((item) => `- ${item}`).join("\n");
}

const formBlockEn = [
  "Form: a dashboard, not a document.",
  list([
    "Draw to be seen at a glance. Start with what has a shape: numbers, proportions, states, dates, stages. Show them as short tables, as bars made of blocks (`█████░░░░░`) inside a fenced code block, and as state marks (🟢 🟡 🔴 ✅ ⏳) with a word beside each, never colour alone.",
    "Group into panels: a short heading and, under it, the table or the bar. One idea per panel.",
    "Prefer numbers and marks to sentences. Where there is a sentence, make it one line.",
    "The text that matters and does not fit a mark or a number (decisions, risks, what depends on me) comes at the end, after the panels, short.",
    "The tab shows only headings, lists, tables, fenced code, blockquotes, and inline bold, italic and code. Images, SVG, HTML and links do not appear: do not use them.",
  ]),
].join("\n");

const drawingBlockEn = [
  "How to draw:",
  list([
    "Replace canvas.md entirely each time. It is derived and disposable. Never let it be the only witness to a fact, and never record state by editing it. If something changed, the place to change it is the file that holds it.",
    "Draw only from this Journey's current files. Do not draw from our conversation, from your memory of earlier sessions, or from old transport files.",
    "Do not infer anything from the shape of the directory tree. Folder names and counts suggest patterns that are frequently wrong.",
    "A wrong canvas is worse than no canvas, because I will trust it. If you cannot tell what is true, say so instead of drawing it.",
    "Use only: headings of level one to three, bullet and numbered lists, tables, fenced code, blockquotes, and inline bold, italic and code. Do not use links of any kind; they will render as literal text.",
    "Do not change anything else in this Journey.",
  ]),
].join("\n");

const formBlockPt = [
  "Forma: um painel, não um documento.",
  list([
    "Desenhe para ser visto de relance. Comece pelo que tem forma: números, proporções, estados, prazos, etapas. Mostre-os em tabelas curtas, em barras feitas de blocos (`█████░░░░░`) dentro de um bloco de código, e em marcas de estado (🟢 🟡 🔴 ✅ ⏳) com uma palavra ao lado, nunca só a cor.",
    "Agrupe em painéis: um título curto e, abaixo, a tabela ou a barra. Uma ideia por painel.",
    "Prefira números e marcas a frases. Onde houver frase, que seja de uma linha.",
    "O texto que importa e não cabe numa marca ou num número (decisões, riscos, o que depende de mim) vem no fim, depois dos painéis, curto.",
    "A aba só mostra títulos, listas, tabelas, código em bloco, citações e negrito, itálico e código em linha. Imagens, SVG, HTML e links não aparecem: não os use.",
  ]),
].join("\n");

const drawingBlockPt = [
  "Como desenhar:",
  list([
    "Substitua o `canvas.md` por inteiro a cada vez. Ele é derivado e descartável. Nunca deixe que ele seja a única testemunha de um fato, e nunca registre estado editando-o. Se algo mudou, o lugar de mudar é o arquivo que o guarda.",
    "Desenhe só a partir dos arquivos atuais desta Journey. Não desenhe a partir da nossa conversa, da sua memória de sessões anteriores nem de arquivos de transporte antigos.",
    "Não infira nada pela forma da árvore de pastas. Nomes e contagens de pastas sugerem padrões que muitas vezes estão errados.",
    "Um canvas errado é pior que nenhum canvas, porque eu vou confiar nele. Se você não sabe o que é verdade, diga isso em vez de desenhar.",
    "Use apenas: títulos de nível um a três, listas com marcadores e numeradas, tabelas, código em bloco, citações, e negrito, itálico e código em linha. Não use links de nenhum tipo; eles aparecem como texto literal.",
    "Não altere mais nada nesta Journey.",
  ]),
].join("\n");

// The English requests' last paragraph: the Journey's language, else its description's,
// else its documents'.
export function languageParagraph(inputs: RequestInputs): string {
  if (inputs.language !== null) {
    const stay = inputs.language === "en" ? "" : " Do not translate anything into English.";
    return `Language. This Journey's language is ${inputs.languageName ?? inputs.language} (\`${inputs.language}\`). Write everything in it, \`canvas.md\` and \`canvas-instructions.md\` included, whatever the language of this message.${stay}`;
  }
  const description = inputs.description.trim();
  if (description !== "") {
    // Cut between characters (code points), not inside one.
    const characters = Array.from(description);
    const quoted = characters.length > QUOTE_LIMIT ? `${characters.slice(0, QUOTE_LIMIT).join("")}…` : description;
    return [
      "Language. This Journey describes itself like this:",
      `> ${quoted}`,
      "Write everything in the language of that description and of this Journey's own documents, not in the language of this request. Do not translate anything into English.",
    ].join("\n");
  }
  return "Language. Write everything in the language this Journey's own documents are written in, not in the language of this request. Do not translate anything into English. If the Journey's documents are in Portuguese, so is everything you write.";
}

function paragraphs(parts: readonly string[]): string {
  return parts.join("\n\n");
}

export function teachRequest(inputs: RequestInputs): string {
  const { name } = inputs;
  if (inputs.language === "pt-BR") {
    return paragraphs([
      `Quero que esta Journey, ${name}, mantenha um desenho durável do que acontece nela, num arquivo chamado exatamente \`canvas.md\`, na raiz desta Journey. O Tesselin mostra esse arquivo numa aba Canvas. O app não dá sentido algum ao que você desenha ali: a forma é para nós dois decidirmos, não para o app.`,
      "Antes de desenhar qualquer coisa, proponha-me o que deve entrar, dizendo o que você acha que cabe ali a partir do que esta Journey realmente guarda. Pense o desenho como um painel (dashboard): o que dá para ver de relance, em números, barras, marcas de estado e tabelas curtas. Pergunte-me o que mais deve entrar. Depois desenhe a primeira versão.",
      "A partir daí, mantenha a prática. Quando eu pedir o estado desta Journey, ou quando você acabar de mudar algo que o desenho mostra, redesenhe o `canvas.md` em vez de responder só na conversa.",
      "Registre essa prática num arquivo chamado exatamente `canvas-instructions.md`, também na raiz desta Journey, para que ela sobreviva a esta sessão. Mantenha-o curto: o que desenhar e quando redesenhar. É uma nota permanente para você mesmo, não uma especificação de layout, e prefiro que continue com poucos parágrafos a que vire um documento.",
      "Nada carrega esse arquivo automaticamente. Ele é lido quando eu peço um redesenho pela aba Canvas, que o nomeia para você, ou quando eu o indico. Lembrar você de quando redesenhar é trabalho meu, não do app. Diga-me onde o escreveu, para eu saber onde editá-lo depois.",
      formBlockPt,
      drawingBlockPt,
    ]);
  }
  return paragraphs([
    `I want this Journey, ${name}, to keep a durable drawing of what is happening in it, in a file named exactly canvas.md at the root of this Journey. Tesselin renders that file in a Canvas tab. It assigns no meaning to what you draw there: the shape is for you and me to decide, not for the app.`,
    "Before drawing anything, propose to me what belongs on it, saying what you think belongs there based on what this Journey actually holds. Think of the drawing as a dashboard: what can be seen at a glance, in numbers, bars, state marks and short tables. Ask me what else belongs. Then draw the first version.",
    "From then on, keep the practice. When I ask for the state of this Journey, or when you have just changed something the drawing shows, redraw canvas.md instead of answering only in the conversation.",
    "Record that practice in a file named exactly canvas-instructions.md, also at the root of this Journey, so it survives this session. Keep it short: what to draw and when to redraw. It is a standing note to yourself, not a specification of layout, and I would rather it stayed a few paragraphs than grew into a document.",
    "Nothing loads that file automatically, so it is read when I ask for a redraw from the Canvas tab, which names it for you, or when I point you at it myself. Keeping you aware of when to redraw is my job, not the app's. Tell me where you wrote it, so I know where to edit it later.",
    formBlockEn,
    drawingBlockEn,
    languageParagraph(inputs),
  ]);
}

export function redrawRequest(inputs: RequestInputs): string {
  const { name } = inputs;
  if (inputs.language === "pt-BR") {
    return paragraphs([
      `Redesenhe o canvas desta Journey, ${name}.`,
      "Leia o `canvas-instructions.md` na raiz desta Journey e siga-o. Depois reescreva o `canvas.md` inteiro, a partir dos arquivos atuais desta Journey.",
      "Se o `canvas-instructions.md` não existir, não adivinhe o que o desenho deve conter. Diga-me que ele falta, desenhe a partir do que o `canvas.md` já mostra, se ele existir, e pergunte-me o que deve entrar.",
      formBlockPt,
      drawingBlockPt,
    ]);
  }
  return paragraphs([
    `Please redraw the canvas for this Journey, ${name}.`,
    "Read canvas-instructions.md at the root of this Journey and follow it. Then rewrite canvas.md entirely, from this Journey's current files.",
    "If canvas-instructions.md does not exist, do not guess at what the drawing should hold. Tell me it is missing, draw from what canvas.md already shows if it exists, and ask me what belongs there.",
    formBlockEn,
    drawingBlockEn,
    languageParagraph(inputs),
  ]);
}
