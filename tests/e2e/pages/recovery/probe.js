// Takes the bridge script's place in the "app-probe" variant. The shell's own pages run no test
// code, so this initialization script looks at them from inside: in every document of the shell's
// schemes it reports, once the page is loaded, what the page shows and what a command call from it
// gets. Reports go to a host of their own, so they arrive while the panel host is unreachable.
(function () {
  'use strict';
  if (!/^shell/.test(location.protocol)) return;
  var REPORT = 'https://report.example.test/__report';

  function send(name, value) {
    return fetch(REPORT, {method: 'POST', mode: 'no-cors', keepalive: true,
                          headers: {'Content-Type': 'text/plain'},
                          body: JSON.stringify({name: name, value: value, href: String(location.href),
                                                top: window === window.top})});
  }

  window.addEventListener('load', function () {
    var button = document.getElementById('retry');
    var box = button ? button.getBoundingClientRect() : null;
    var address = document.getElementById('address');
    var persian = document.querySelector('[lang="fa"]');
    var value = {
      href: String(location.href),
      text: document.body ? document.body.innerText : '',
      address: address && !address.hidden ? address.textContent : null,
      persianDirection: persian ? getComputedStyle(persian).direction : null,
      elements: document.body ? Array.prototype.map.call(
          document.body.getElementsByTagName('*'), function (e) { return e.localName; }) : [],
      focused: document.activeElement ? document.activeElement.id : null,
      button: box ? {x: box.left + box.width / 2, y: box.top + box.height / 2,
                     href: button.getAttribute('href')} : null,
    };
    var api = window.__VELTO_SHELL__;
    var call = api ? api.invoke('tts_speak', {text: 'from a shell page'}) :
        Promise.reject('no script API');
    call.then(function (result) { return ['ok', result]; },
              function (error) { return ['err', String(error)]; })
        .then(function (outcome) {
          value.call = outcome;
          send('shell-page', value);
        });
  });
})();
