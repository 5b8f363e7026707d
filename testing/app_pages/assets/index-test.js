window.moduleLoaded = true;
window.call = function (cmd, args) {
  return window.__quil.invoke(cmd, args).then(
    function (v) { return { ok: true, value: v }; },
    function (e) { return { ok: false, error: String(e && e.message !== undefined ? e.message : e) }; });
};
