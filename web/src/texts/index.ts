// The words the page shows, in the one language the person reads it in: English or Brazilian
// Portuguese. A text is written in the code as its English words, which are its key in the
// tables: "pt-BR.json" gives each its Brazilian Portuguese, "en.json" the English forms of a
// text that changes with a count, and "back-end.pt-BR.json" the back end's sentences, which
// reach the page in English. A key that is not in the tables does not type-check, and the
// lint refuses a shown text written outside t(), so nothing is shown in one language only.
export {
  shownText,
  isTextKey,
  shownError,
} from "./backEnd";
export {
  currentLanguage,
  languageNames,
  languages,
  resolveLanguage,
  setLanguage,
  systemAppLanguage,
  useLanguage,
  type Language,
} from "./language";
export {
  formatNumber,
  inEnglish,
  joinFailure,
  listText,
  quoted,
  t,
  tn,
  tNodes,
  type CountedKey,
  type CountKey,
  type PlainKey,
  type SimpleKey,
  type TextKey,
  type TextParams,
} from "./translate";
