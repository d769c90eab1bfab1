// Starts the front end when this script runs in a page. The module is fetched
// from this script's own address with app.js replaced by app.wasm, so a query
// string on the script's address reaches the module too. Elsewhere (a service
// worker) only the initialiser velmor_web is defined, for the host script.
if (typeof document !== 'undefined' && document.currentScript) {
  const wasmUrl = document.currentScript.src.replace(/app\.js(?=\?|$)/, 'app.wasm');
  velmor_web({
    locateFile: (path, prefix) => (path.endsWith('.wasm') ? wasmUrl : prefix + path),
  }).then((module) => module.start());
}
