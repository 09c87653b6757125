// Desktop bridge: answers the panels' window-message speech protocol with the
// shell's native speech commands, and marks the page as running on the desktop.
//
// The panel is the top-level document, so the messages it posts to its parent
// arrive back at this very window; that is where we listen. Injected at
// document start into the top frame only, once per document.
(function() {
'use strict';

if (window.__VELTO_DESKTOP_BRIDGE_INSTALLED__) return;
window.__VELTO_DESKTOP_BRIDGE_INSTALLED__ = true;
window.__VELTO_DESKTOP__ = true;

// Filled in by the build from its platform domain setting.
const PLATFORM_DOMAIN = '@VELTO_PLATFORM_DOMAIN@';
const MESSAGE_PREFIX = 'velto.tts.';
// Counted in UTF-16 code units, as the page's strings are.
const MAX_TEXT = 400;
const DEFAULT_LANG = 'fa-IR';
const DEFAULT_RATE = 1.0;

// The document's origin never changes, so it is read once, now, before any
// page script could shadow `window.origin` with a global of the same name.
// `window.origin` rather than `location.origin`: for a sandboxed document the
// former is the opaque "null" that its own messages carry.
const ownOrigin = typeof window.origin === 'string' ? window.origin : window.location.origin;

let nativeTtsProbed = false;
let nativeTtsAvailable = false;

function isTrustedOrigin(origin) {
  if (origin === ownOrigin) return true;
  let host;
  try {
    host = new URL(origin).hostname;
  } catch (error) {
    return false;
  }
  return (
      host === PLATFORM_DOMAIN || host.endsWith('.' + PLATFORM_DOMAIN) || host === 'localhost' ||
      host === '127.0.0.1');
}

// Looked up at every call: the shell's API may be set up after us, and a
// missing or failing API simply means no native speech.
function invoke(name, args) {
  try {
    const shell = window.__VELTO_SHELL__;
    if (shell && typeof shell.invoke === 'function') return shell.invoke(name, args);
  } catch (error) {
    // Treated as missing.
  }
  return null;
}

// Asks once per document; whatever the first answer is stays the answer.
// While that first request is pending, callers get false.
function probeNativeTts() {
  if (nativeTtsProbed) return Promise.resolve(nativeTtsAvailable);
  nativeTtsProbed = true;
  const pending = invoke('tts_available', {});
  if (pending == null || typeof pending.then !== 'function') {
    nativeTtsAvailable = false;
    return Promise.resolve(false);
  }
  return Promise.resolve(pending).then(
      function(value) {
        nativeTtsAvailable = Boolean(value);
        return nativeTtsAvailable;
      },
      function() {
        nativeTtsAvailable = false;
        return false;
      });
}

function speak(data) {
  // Cut first, then trim: leading white space counts against the cap.
  const text = typeof data.text === 'string' ? data.text.slice(0, MAX_TEXT).trim() : '';
  if (text === '') return;
  const lang = typeof data.lang === 'string' ? data.lang : DEFAULT_LANG;
  const rate =
      typeof data.rate === 'number' && data.rate > 0 && data.rate <= 2 ? data.rate : DEFAULT_RATE;
  probeNativeTts().then(function(available) {
    // Not awaited and not caught: a failed speak is the page's to see.
    if (available) invoke('tts_speak', {text: text, lang: lang, rate: rate});
  });
}

function stop() {
  // Never probes: without a known native voice there is nothing of ours to stop.
  if (nativeTtsAvailable === true) invoke('tts_stop', {});
}

function answerPing(event) {
  const target = event.source || window;
  // An opaque origin cannot be named as a target; "*" is the only way to reach it.
  const targetOrigin = event.origin === 'null' ? '*' : event.origin;
  probeNativeTts().then(function(available) {
    // No answer at all when unavailable: the panel then keeps its own speech.
    if (!available) return;
    try {
      target.postMessage({type: 'velto.tts.pong'}, targetOrigin);
    } catch (error) {
      // The asker may be gone or unreachable; nothing to do about it.
    }
  });
}

window.addEventListener('message', function(event) {
  const data = event.data;
  if (!data || typeof data.type !== 'string' || !data.type.startsWith(MESSAGE_PREFIX)) return;
  if (!isTrustedOrigin(event.origin)) return;
  switch (data.type) {
    case 'velto.tts.speak':
      speak(data);
      break;
    case 'velto.tts.stop':
      stop();
      break;
    case 'velto.tts.ping':
      answerPing(event);
      break;
    default:
      // Our own pong comes back here too; it is for the panel's listener.
      break;
  }
});
})();
