// A lint rule: the words the page shows come from its language tables, through t(), tn() or
// tNodes() (src/texts/), never as a literal of the code. It reports what the page would show
// as written: text between JSX tags, the attributes a person reads or hears (a label, a
// title, a placeholder), and any other string literal that reads as words (two words or
// more), wherever it is not plainly something else (a class name, a test id, an import, a
// console line for developers, a type).

// Attributes whose value a person reads or hears.
const shownAttributes = new Set([
  "aria-label",
  "aria-description",
  "aria-roledescription",
  "aria-valuetext",
  "aria-placeholder",
  "title",
  "placeholder",
  "alt",
  "label",
]);

// Attributes whose value is never shown, whatever it holds.
const unshownAttributes = new Set([
  "className",
  "id",
  "role",
  "type",
  "name",
  "htmlFor",
  "href",
  "src",
  "key",
  "lang",
  "accept",
  "autoComplete",
  "inputMode",
  "rel",
  "target",
  "d",
  "viewBox",
  "points",
  "transform",
  "style",
  "aria-controls",
  "aria-labelledby",
  "aria-describedby",
  "aria-owns",
  "aria-activedescendant",
]);

const translators = new Set(["t", "tn", "tNodes"]);

// The keys of a text given in both Journey languages for the agent.
const agentPairKeys = new Set(["en", "pt", "pt-BR"]);

function propertyName(key) {
  if (key.type === "Identifier") return key.name;
  return typeof key.value === "string" ? key.value : null;
}

const letter = /\p{L}/u;
// Two words of letters with a space between: a phrase, not an identifier or a path.
const phrase = /\p{L}{2,}[ \u00a0]+[\p{L}\d(“"]/u;

// One word that starts with a capital letter, as a label is written.
const capitalized = /^\s*\p{Lu}\p{Ll}/u;
// The names of keys on a keyboard, as keyboard events give them.
const keyNames = new Set([
  "Enter", "Escape", "Tab", "Backspace", "Delete", "Home", "End", "PageUp", "PageDown", "ContextMenu",
  "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Shift", "Control", "Alt", "Meta",
]);

// A text a value is compared with is what the value holds (a key's name, a kind, another
// program's words), never shown from here.
function isComparison(node) {
  const parent = node.parent;
  if (parent?.type === "BinaryExpression" && ["===", "!==", "==", "!="].includes(parent.operator)) return true;
  return parent?.type === "SwitchCase" && parent.test === node;
}

// A capitalized word that a value is compared with (a key's name, a kind read from a file)
// names something; it is not shown.
function isComparedName(node) {
  if (keyNames.has(node.value)) return true;
  const parent = node.parent;
  if (parent?.type === "BinaryExpression" && ["===", "!==", "==", "!="].includes(parent.operator)) return true;
  if (parent?.type === "SwitchCase" && parent.test === node) return true;
  return false;
}

function attributeName(node) {
  if (node.name.type === "JSXNamespacedName") return `${node.name.namespace.name}:${node.name.name.name}`;
  return node.name.name;
}

function isUnshownAttribute(name) {
  return unshownAttributes.has(name) || name.startsWith("data-");
}

function calleeName(callee) {
  if (callee.type === "Identifier") return callee.name;
  if (callee.type === "MemberExpression" && !callee.computed && callee.property.type === "Identifier") {
    return callee.property.name;
  }
  return null;
}

function isConsole(callee) {
  return callee.type === "MemberExpression" && callee.object.type === "Identifier" && callee.object.name === "console";
}

// Whether the literal stands where no person reads it, looking up from it.
function unshownPlace(node) {
  let child = node;
  for (let parent = node.parent; parent; child = parent, parent = parent.parent) {
    switch (parent.type) {
      case "ImportDeclaration":
      case "ExportNamedDeclaration":
      case "ExportAllDeclaration":
      case "ImportExpression":
        if (parent.source === child) return true;
        break;
      case "TSLiteralType":
      case "TSEnumMember":
      case "TSPropertySignature":
      case "TSExternalModuleReference":
        return true;
      case "Property":
      case "PropertyDefinition":
      case "MethodDefinition":
        if (parent.key === child && !parent.computed) return true;
        // A pair of texts written for the agent, one per Journey language: { en, pt }.
        if (parent.type === "Property" && parent.value === child && agentPairKeys.has(propertyName(parent.key))) return true;
        // An error class naming itself: override name = "DocumentRefusal".
        if (parent.type === "PropertyDefinition" && parent.key.type === "Identifier" && parent.key.name === "name") return true;
        break;
      case "JSXAttribute": {
        const name = attributeName(parent);
        return isUnshownAttribute(name) ? true : "attribute";
      }
      case "CallExpression":
      case "NewExpression":
        if (parent.type === "CallExpression" && isConsole(parent.callee)) return true;
        if (translators.has(calleeName(parent.callee)) && parent.arguments[0] === child) return true;
        break;
      case "TaggedTemplateExpression":
        return true;
      case "AssignmentExpression":
        // An error class naming itself: this.name = "DocumentRefusal".
        if (
          parent.right === child &&
          parent.left.type === "MemberExpression" &&
          !parent.left.computed &&
          parent.left.property.name === "name" &&
          parent.left.object.type === "ThisExpression"
        ) {
          return true;
        }
        break;
      case "ArrowFunctionExpression":
      case "FunctionExpression":
      case "FunctionDeclaration":
        // Code inside a handler or a callback is read on its own terms, not as the
        // attribute or call that holds the function.
        return false;
      default:
        break;
    }
    if (parent.type.startsWith("JSX") && parent.type !== "JSXExpressionContainer") break;
  }
  return false;
}

// Whether the type the code expects here is a set of fixed texts that holds this one: a key of
// the language tables (which the type checker holds to the tables) or a value of a closed set
// of names. Free text is typed as a string and stays reported.
function isFixedByType(context, node, text) {
  const services = context.sourceCode.parserServices;
  if (!services?.program || !services.esTreeNodeToTSNodeMap) return false;
  const checker = services.program.getTypeChecker();
  const expected = checker.getContextualType(services.esTreeNodeToTSNodeMap.get(node));
  if (!expected) return false;
  const members = expected.isUnion() ? expected.types : [expected];
  return members.some((member) => member.isStringLiteral() && member.value === text);
}

function literalText(node) {
  if (node.type === "Literal") return typeof node.value === "string" ? node.value : null;
  if (node.type === "TemplateLiteral") return node.quasis.map((quasi) => quasi.value.cooked ?? "").join(" ");
  return null;
}

const rule = {
  meta: {
    type: "problem",
    docs: { description: "Shown texts come from the page's language tables." },
    schema: [],
    messages: {
      jsxText: "The page shows “{{text}}”: take it from the language tables with t().",
      attribute: "The attribute {{name}} shows “{{text}}”: take it from the language tables with t().",
      literal: "“{{text}}” reads as words a person is shown: take it from the language tables with t().",
    },
  },
  create(context) {
    const report = (node, messageId, text, name) =>
      context.report({ node, messageId, data: { text: text.trim().slice(0, 60), name: name ?? "" } });
    const check = (node) => {
      const text = literalText(node);
      if (text === null || !letter.test(text)) return;
      if (isComparison(node)) return;
      const place = unshownPlace(node);
      if (place === true) return;
      if (node.type === "Literal" && isFixedByType(context, node, text)) return;
      if (place === "attribute") {
        let attribute = node.parent;
        while (attribute.type !== "JSXAttribute") attribute = attribute.parent;
        const name = attributeName(attribute);
        if (shownAttributes.has(name) || phrase.test(text) || capitalized.test(text)) {
          report(node, "attribute", text, name);
        }
        return;
      }
      if (phrase.test(text) || (capitalized.test(text) && !isComparedName(node))) report(node, "literal", text);
    };
    return {
      JSXText(node) {
        if (letter.test(node.value)) report(node, "jsxText", node.value);
      },
      Literal: check,
      TemplateLiteral(node) {
        // A template inside a template's expression is checked on its own.
        check(node);
      },
    };
  },
};

export default { rules: { "from-tables": rule } };
