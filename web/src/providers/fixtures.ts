// Pi's provider rows as the page tests' back end answers them.

// A server of the user's own, described in Pi's models.json with its key, naming its model.
export const fixtureProvider = {
  id: "fixture",
  name: "fixture",
  apiKey: true,
  oauth: false,
  stored: false,
  ready: { type: "api_key", source: "configured API key" },
  keySource: "models_json",
  models: [{ id: "canned", name: "Canned fixture model" }],
};
