// The JavaScript check of scripts/lint.sh: the page's modules under web/, the scripts the host
// injects into pages (the .js files under src/, embedded into the program at build time), and
// the node tests of the page's logic under tests/page/.
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    ignores: ["build/**", "build-*/**", "node_modules/**"],
  },
  js.configs.recommended,
  {
    // `catch (_)` and `catch (_) {}` are how this code says that a failure is meant to be ignored.
    rules: {
      "no-unused-vars": ["error", { caughtErrorsIgnorePattern: "^_$" }],
      "no-empty": ["error", { allowEmptyCatch: true }],
    },
  },
  {
    files: ["web/**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.browser },
    },
  },
  {
    // Injected at document start as classic scripts, each wrapped in a function of its own.
    files: ["src/**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser },
    },
  },
  {
    // Values the host fills in before it injects these scripts ($NAME$ in the text).
    files: ["src/host/core_script.js", "src/host/channel_*.js"],
    languageOptions: {
      globals: {
        $KEY$: "readonly",
        $ENDPOINT$: "readonly",
        $KEY_HEADER$: "readonly",
        $NO_ANSWER$: "readonly",
        $CHANNEL$: "readonly",
        $INDEX$: "readonly",
        $MESSAGE$: "readonly",
        $COUNT$: "readonly",
      },
    },
  },
  {
    // The tests of the page's pure logic, run by node's own test runner (scripts/test.sh).
    files: ["eslint.config.mjs", "tests/page/**/*.mjs"],
    languageOptions: { ecmaVersion: 2022, sourceType: "module", globals: { ...globals.node } },
  },
];
