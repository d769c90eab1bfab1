// The few browser operations that emscripten::val cannot express alone:
// JavaScript functions and promise continuations that call back into C++, the
// page's timers, and the QR encoder (qrcode-generator, bundled before this).
Module['layer'] = (function () {
  const timers = new Map();
  const layer = {
    callback(id) {
      return (value) => Module['run_handler'](id, value === undefined ? null : value);
    },
    settle(promise, id) {
      Promise.resolve(promise).then(
        (value) => Module['run_settled'](id, true, value === undefined ? null : value),
        (reason) => Module['run_settled'](id, false, reason === undefined ? null : reason));
    },
    timer(id, ms, once) {
      const handle = once
        ? setTimeout(() => { timers.delete(id); Module['run_timer'](id, true); }, ms)
        : setInterval(() => Module['run_timer'](id, false), ms);
      timers.set(id, handle);
    },
    clear_timer(id) {
      const handle = timers.get(id);
      if (handle === undefined) return;
      clearTimeout(handle);
      clearInterval(handle);
      timers.delete(id);
    },
    // Level M, the smallest version that holds the text, and the densest
    // single mode the whole text allows; text is encoded as UTF-8 bytes.
    qr_svg(text) {
      let code;
      try {
        code = qrcode(0, 'M');
        if (/^[0-9]*$/.test(text)) {
          code.addData(text, 'Numeric');
        } else if (/^[0-9A-Z $%*+\-./:]*$/.test(text)) {
          code.addData(text, 'Alphanumeric');
        } else {
          code.addData(Array.from(new TextEncoder().encode(text), (b) => String.fromCharCode(b)).join(''), 'Byte');
        }
        code.make();
      } catch (error) {
        return '';
      }
      const count = code.getModuleCount();
      const n = count + 2;
      let path = '';
      for (let y = 0; y < count; y++) {
        for (let x = 0; x < count; x++) {
          if (code.isDark(y, x)) path += 'M' + (x + 1) + ' ' + (y + 1) + 'h1v1h-1z';
        }
      }
      return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + n + ' ' + n +
        '" shape-rendering="crispEdges"><rect width="' + n + '" height="' + n +
        '" fill="#ffffff"/><path d="' + path + '" fill="#000000"/></svg>';
    },
  };
  return layer;
})();
