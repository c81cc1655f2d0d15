// The companion's characters live in the home's memory.db, in a table made the first time a
// persona is written: homes made before it existed stay current and read as having none.

import { createHash } from 'node:crypto';

import { backUp, inTransaction, quotedName, tableColumns, withHomeDatabase } from './database.mjs';
import {
  HostRefusal,
  canonicalJson,
  characterCount,
  cutRow,
  lineText,
  newUpdatedAt,
  textOrNull,
} from './shared.mjs';

const PERSONA_REFUSAL = 'PersonaCallRejectedError';
const refusePersona = (reason, message) => new HostRefusal(PERSONA_REFUSAL, reason, message);

const PERSONA_ID = /^[a-z0-9]+(-[a-z0-9]+)*$/;
const PERSONA_ID_MAX = 80;
const PERSONA_NAME_MAX = 80;
const PERSONA_DESCRIPTION_MAX = 2000;
const PERSONA_LIST_MAX = 512;
const ROUTING_KEYWORDS_MAX = 200;
const ROUTING_KEYWORD_MAX = 80;
const PERSONA_COLUMNS = [
  'id',
  'name',
  'description',
  'prompt',
  'routing_keywords',
  'inherits',
  'created_at',
  'updated_at',
];
const PERSONA_TABLE_SQL =
  'CREATE TABLE IF NOT EXISTS personas (id TEXT PRIMARY KEY, name TEXT, description TEXT, ' +
  "prompt TEXT NOT NULL, routing_keywords TEXT NOT NULL DEFAULT '[]', inherits TEXT, " +
  'created_at TEXT NOT NULL, updated_at TEXT NOT NULL)';

// What a deletion leaves, takes with it and clears: each counted in a table of the home when
// that table is there and has a "persona" column, and as zero otherwise.
const KEPT_WITH_HOME = ['conversations', 'memories', 'runtime_sessions'];
const DELETED_WITH_PERSONA = {
  descriptors: 'persona_descriptors',
  identity_integrations: 'persona_identity_integrations',
  extension_bindings: 'persona_extension_bindings',
};
export const STICKY_PERSONA_KEY = 'sticky_persona';

// True when the personas table is there; a table of that name with another shape is not one
// this host can read or write.
export function hasPersonaTable(db, { create }) {
  let present = tableColumns(db, 'personas');
  if (present.length === 0) {
    if (!create) return false;
    db.exec(PERSONA_TABLE_SQL);
    present = tableColumns(db, 'personas');
  }
  if (!PERSONA_COLUMNS.every((column) => present.includes(column))) {
    throw new HostRefusal(
      'CoreCallRejectedError',
      'database_not_current',
      "The database's personas table has another shape.",
    );
  }
  return true;
}

function personaRequest(params) {
  const request = params.request;
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    throw refusePersona('invalid_request', 'params.request must be an object.');
  }
  return request;
}

function checkedPersonaId(value) {
  if (typeof value !== 'string' || value.length > PERSONA_ID_MAX || !PERSONA_ID.test(value)) {
    throw refusePersona(
      'invalid_persona_id',
      'A persona id is lowercase letters, digits and single hyphens, at most 80 characters.',
    );
  }
  return value;
}

function onlyKeys(request, allowed) {
  const extra = Object.keys(request).filter((key) => !allowed.includes(key));
  if (extra.length > 0) {
    throw refusePersona('invalid_request', `Unknown request members: ${extra.join(', ')}.`);
  }
}

function checkedName(value) {
  const name = lineText(value, PERSONA_NAME_MAX);
  if (name === null) {
    throw refusePersona('invalid_name', 'A persona name is 1 to 80 characters on one line.');
  }
  return name;
}

function checkedPrompt(value) {
  if (typeof value !== 'string' || value.trim() === '') {
    throw refusePersona('invalid_prompt', 'A persona prompt cannot be empty.');
  }
  return value;
}

// Null or an empty text removes the description.
function checkedDescription(value) {
  if (value === null || value === '') return null;
  if (typeof value !== 'string' || characterCount(value) > PERSONA_DESCRIPTION_MAX) {
    throw refusePersona('invalid_description', 'A description is 1 to 2,000 characters.');
  }
  return value;
}

// Null removes every keyword.
function checkedRoutingKeywords(value) {
  if (value === null) return [];
  const refusal = () =>
    refusePersona(
      'invalid_routing_keywords',
      'Routing keywords are at most 200, each 1 to 80 characters on one line.',
    );
  if (!Array.isArray(value) || value.length > ROUTING_KEYWORDS_MAX) throw refusal();
  return value.map((keyword) => {
    const text = lineText(keyword, ROUTING_KEYWORD_MAX);
    if (text === null) throw refusal();
    return text;
  });
}

// The stored keywords, or null when the column holds something this host did not write.
function storedKeywords(text) {
  try {
    const keywords = JSON.parse(text);
    if (Array.isArray(keywords) && keywords.every((keyword) => typeof keyword === 'string')) {
      return keywords;
    }
  } catch {
    // unreadable: answered as null below
  }
  return null;
}

// A persona's name, description and keywords are its details; a row whose details cannot be
// read still has a prompt that can be read and replaced.
function personaObject(row) {
  const routingKeywords = storedKeywords(row.routing_keywords);
  const detailsReadable =
    routingKeywords !== null &&
    (row.name === null || typeof row.name === 'string') &&
    (row.description === null || typeof row.description === 'string');
  return {
    id: row.id,
    name: textOrNull(row.name),
    description: textOrNull(row.description),
    prompt: String(row.prompt),
    routingKeywords,
    inherits: textOrNull(row.inherits),
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    detailsReadable,
  };
}

export function personaRow(db, id) {
  return db.prepare('SELECT * FROM personas WHERE id = ?').get(id);
}

export async function listPersonas(params) {
  return withHomeDatabase(params, (db) => {
    if (!hasPersonaTable(db, { create: false })) return [];
    // Tesselin shows at most this many and no id longer than a persona id can be, so neither
    // is sent; with the texts cut as well, the answer always fits in one reply line.
    return db
      .prepare(
        `SELECT id, substr(name, 1, ${PERSONA_NAME_MAX + 1}) AS name, ` +
          `substr(description, 1, ${PERSONA_DESCRIPTION_MAX + 1}) AS description ` +
          `FROM personas WHERE length(id) <= ${PERSONA_ID_MAX} ORDER BY id LIMIT ${PERSONA_LIST_MAX}`,
      )
      .all()
      .map((row) =>
        cutRow(
          { id: row.id, name: textOrNull(row.name), description: textOrNull(row.description) },
          { name: PERSONA_NAME_MAX, description: PERSONA_DESCRIPTION_MAX },
        ),
      );
  });
}

export async function readPersona(params) {
  const request = personaRequest(params);
  const id = checkedPersonaId(request.persona);
  return withHomeDatabase(params, (db) => {
    const row = hasPersonaTable(db, { create: false }) ? personaRow(db, id) : undefined;
    if (row === undefined) throw refusePersona('unknown_persona', 'No persona has this id.');
    return personaObject(row);
  });
}

export async function createPersona(params) {
  const request = personaRequest(params);
  onlyKeys(request, ['persona', 'name', 'prompt', 'description', 'routingKeywords']);
  const id = checkedPersonaId(request.persona);
  const name = checkedName(request.name);
  const prompt = checkedPrompt(request.prompt);
  const description = checkedDescription(request.description ?? null);
  const routingKeywords = checkedRoutingKeywords(request.routingKeywords ?? null);
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      hasPersonaTable(db, { create: true });
      if (personaRow(db, id) !== undefined) {
        throw refusePersona('persona_exists', 'A persona with this id exists.');
      }
      const now = new Date().toISOString();
      db.prepare(
        'INSERT INTO personas (id, name, description, prompt, routing_keywords, inherits, ' +
          'created_at, updated_at) VALUES (?, ?, ?, ?, ?, NULL, ?, ?)',
      ).run(id, name, description, prompt, JSON.stringify(routingKeywords), now, newUpdatedAt());
      return personaObject(personaRow(db, id));
    }),
  );
}

const PERSONA_CHANGES = ['name', 'prompt', 'description', 'routingKeywords'];

export async function updatePersona(params) {
  const request = personaRequest(params);
  onlyKeys(request, ['persona', 'expectedUpdatedAt', ...PERSONA_CHANGES]);
  const id = checkedPersonaId(request.persona);
  const expected = request.expectedUpdatedAt;
  if (typeof expected !== 'string' || expected === '') {
    throw refusePersona('invalid_request', 'expectedUpdatedAt must be a non-empty text.');
  }
  if (!PERSONA_CHANGES.some((key) => Object.hasOwn(request, key))) {
    throw refusePersona('invalid_request', 'The request changes nothing.');
  }
  // Checked before the row is read, so a bad value is refused the same way for every persona.
  const changes = {};
  if (Object.hasOwn(request, 'name')) {
    changes.name = request.name === null ? null : checkedName(request.name);
  }
  if (Object.hasOwn(request, 'prompt')) changes.prompt = checkedPrompt(request.prompt);
  if (Object.hasOwn(request, 'description')) {
    changes.description = checkedDescription(request.description);
  }
  if (Object.hasOwn(request, 'routingKeywords')) {
    changes.routing_keywords = JSON.stringify(checkedRoutingKeywords(request.routingKeywords));
  }
  return withHomeDatabase(params, (db) =>
    inTransaction(db, () => {
      const row = hasPersonaTable(db, { create: false }) ? personaRow(db, id) : undefined;
      if (row === undefined) throw refusePersona('unknown_persona', 'No persona has this id.');
      if (row.updated_at !== expected) {
        throw refusePersona('persona_changed', 'The persona changed since it was read.');
      }
      const touchesDetails = Object.keys(changes).some((column) => column !== 'prompt');
      if (touchesDetails && !personaObject(row).detailsReadable) {
        throw refusePersona('metadata_unreadable', "The persona's details cannot be read.");
      }
      const columns = Object.keys(changes);
      const assignments = [...columns.map((column) => `${column} = ?`), 'updated_at = ?'];
      db.prepare(`UPDATE personas SET ${assignments.join(', ')} WHERE id = ?`).run(
        ...columns.map((column) => changes[column]),
        newUpdatedAt(row.updated_at),
        id,
      );
      return personaObject(personaRow(db, id));
    }),
  );
}

// Rows of `table` that belong to the persona; zero when the table or its column is not there.
function countFor(db, table, id) {
  if (!tableColumns(db, table).includes('persona')) return 0;
  return Number(db.prepare(`SELECT count(*) AS n FROM ${quotedName(table)} WHERE persona = ?`).get(id).n);
}

function journeysDefaultingTo(db, id) {
  const columns = tableColumns(db, 'journeys');
  if (!columns.includes('id') || !columns.includes('default_persona')) return [];
  return db
    .prepare('SELECT id FROM journeys WHERE default_persona = ? ORDER BY id')
    .all(id)
    .map((row) => String(row.id));
}

function isStickyDefault(db, id) {
  if (tableColumns(db, 'ostrel_meta').length === 0) return false;
  const row = db.prepare('SELECT value FROM ostrel_meta WHERE key = ?').get(STICKY_PERSONA_KEY);
  return row !== undefined && row.value === id;
}

// What a deletion of the persona would touch, with its digest. Refuses an unknown persona.
function deletionPreview(db, id) {
  const row = hasPersonaTable(db, { create: false }) ? personaRow(db, id) : undefined;
  if (row === undefined) throw refusePersona('unknown_persona', 'No persona has this id.');
  const heirs = db
    .prepare('SELECT id FROM personas WHERE inherits = ? ORDER BY id')
    .all(id)
    .map((heir) => heir.id);
  const kept = Object.fromEntries(KEPT_WITH_HOME.map((table) => [table, countFor(db, table, id)]));
  const deleted = Object.fromEntries(
    Object.entries(DELETED_WITH_PERSONA).map(([key, table]) => [key, countFor(db, table, id)]),
  );
  const cleared = {
    journey_defaults: journeysDefaultingTo(db, id),
    sticky_default: isStickyDefault(db, id),
  };
  const preview = { persona: id, heirs, kept, deleted, cleared };
  const digest = createHash('sha256').update(canonicalJson(preview)).digest('hex');
  return { ...preview, digest };
}

export async function previewPersonaDeletion(params) {
  const request = personaRequest(params);
  const id = checkedPersonaId(request.persona);
  return withHomeDatabase(params, (db) => deletionPreview(db, id));
}

export async function deletePersona(params) {
  const request = personaRequest(params);
  const id = checkedPersonaId(request.persona);
  const expected = request.expectedDigest;
  if (typeof expected !== 'string' || expected === '') {
    throw refusePersona('invalid_request', 'expectedDigest must be a non-empty text.');
  }
  // Tesselin forwards the digest in the case it was given.
  const confirm = (preview) => {
    if (preview.heirs.length > 0) {
      throw refusePersona('persona_has_heirs', `Inherited by ${preview.heirs.join(', ')}.`);
    }
    if (preview.digest !== expected.toLowerCase()) {
      throw refusePersona('persona_changed', 'What the persona holds changed since the preview.');
    }
  };
  return withHomeDatabase(params, async (db, home) => {
    confirm(deletionPreview(db, id));
    // VACUUM INTO cannot run inside a transaction, so the preview is confirmed once more
    // inside the one that deletes, in case another connection wrote in between.
    const backup = await backUp(db, home, refusePersona);
    const done = inTransaction(db, () => {
      const preview = deletionPreview(db, id);
      confirm(preview);
      for (const table of Object.values(DELETED_WITH_PERSONA)) {
        if (tableColumns(db, table).includes('persona')) {
          db.prepare(`DELETE FROM ${quotedName(table)} WHERE persona = ?`).run(id);
        }
      }
      if (preview.cleared.journey_defaults.length > 0) {
        db.prepare('UPDATE journeys SET default_persona = NULL WHERE default_persona = ?').run(id);
      }
      if (preview.cleared.sticky_default) {
        db.prepare('DELETE FROM ostrel_meta WHERE key = ?').run(STICKY_PERSONA_KEY);
      }
      db.prepare('DELETE FROM personas WHERE id = ?').run(id);
      return preview;
    });
    return { persona: id, backup: { path: backup }, deleted: done.deleted, cleared: done.cleared };
  });
}
