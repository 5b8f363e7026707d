(function () {
  if (window.__quil) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quil;
  window.__quil = {
    invoke: function (cmd, args) {
      return handler.postMessage({ cmd: cmd, args: args || {} });
    }
  };
})();
