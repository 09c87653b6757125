// Runs before the scripts of every document. In an embedded document it takes away each way a
// script has of reaching a permission the shell answers: the engine does not say which document
// asks for the clipboard, the location, notifications, capture or the pointer, and would have the
// panel's answer given to an embedded one (whatever its frame's allow= delegates). Only the top-level document
// asks; a user's own paste (keys, the context menu) does not go through any of these.
(function () {
  'use strict';
  if (window === window.top) return;

  // Taken now: later the page's scripts may have replaced any of them.
  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var toText = String;
  var toLowerCase = String.prototype.toLowerCase;
  var slice = String.prototype.slice;
  var reject = Promise.reject.bind(Promise);
  var resolve = Promise.resolve.bind(Promise);
  var later = setTimeout;
  var PlainDOMException = DOMException;
  var PlainEvent = Event;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var create = Object.create;
  var then = Promise.prototype.then;

  function refusal(what) {
    return new PlainDOMException('Only the page itself may ' + what + '.', 'NotAllowedError');
  }

  // For good: a later script can neither put the engine's function back nor replace ours.
  function replace(owner, name, value) {
    if (!owner || typeof owner[name] !== 'function') return;
    try {
      defineProperty(owner, name, {value: value, writable: false, configurable: false});
    } catch (e) {}
  }

  // The asynchronous clipboard.
  if (typeof Clipboard !== 'undefined') {
    ['read', 'readText'].forEach(function (name) {
      replace(Clipboard.prototype, name, function () {
        return reject(refusal('read the clipboard'));
      });
    });
  }

  // execCommand('paste') and its kin (PasteAndMatchStyle, PasteAsPlainText, PasteAsQuotation),
  // whose names the engine reads without regard to case. The name is made a text once, so that
  // what is judged is what the engine is given; the engine gets it in a list written whole (no
  // setter a page puts on arrays' elements is called).
  var execCommand = Document.prototype.execCommand;
  if (typeof execCommand === 'function') {
    replace(Document.prototype, 'execCommand', function (command, showUI, value) {
      var count = arguments.length;
      if (count === 0) return apply(execCommand, this, []);
      var name = toText(command);
      if (apply(slice, apply(toLowerCase, name, []), [0, 5]) === 'paste') return false;
      if (count === 1) return apply(execCommand, this, [name]);
      if (count === 2) return apply(execCommand, this, [name, showUI]);
      return apply(execCommand, this, [name, showUI, value]);
    });
  }

  // The location: the error a page gets without permission (1, PERMISSION_DENIED).
  if (typeof Geolocation !== 'undefined') {
    var ErrorType = typeof GeolocationPositionError !== 'undefined' ? GeolocationPositionError
                                                                   : null;
    var watches = 0;
    var deny = function (onError) {
      if (typeof onError !== 'function') return;
      var error = create(ErrorType ? ErrorType.prototype : Object.prototype, {
        code: {value: 1, enumerable: true},
        message: {value: 'Only the page itself may know the location.', enumerable: true},
      });
      later(function () { onError(error); }, 0);
    };
    replace(Geolocation.prototype, 'getCurrentPosition', function (onPosition, onError) {
      deny(onError);
    });
    replace(Geolocation.prototype, 'watchPosition', function (onPosition, onError) {
      deny(onError);
      return ++watches;
    });
  }

  // Notifications: the engine refuses embedded documents of other origins itself; those of the
  // panel's own origin would be asked about as the panel.
  if (typeof Notification === 'function') {
    replace(Notification, 'requestPermission', function (onAnswer) {
      if (typeof onAnswer === 'function') later(function () { onAnswer('denied'); }, 0);
      return resolve('denied');
    });
  }

  // The camera, the microphone, the screen and the list of devices.
  if (typeof MediaDevices !== 'undefined') {
    ['getUserMedia', 'getDisplayMedia'].forEach(function (name) {
      replace(MediaDevices.prototype, name, function () {
        return reject(refusal('use the camera, the microphone or the screen'));
      });
    });
    replace(MediaDevices.prototype, 'enumerateDevices', function () { return resolve([]); });
  }
  if (typeof Navigator !== 'undefined') {
    replace(Navigator.prototype, 'getUserMedia', function (constraints, onStream, onError) {
      if (typeof onError === 'function')
        later(function () { onError(refusal('use the camera or the microphone')); }, 0);
    });
    replace(Navigator.prototype, 'requestMediaKeySystemAccess', function () {
      return reject(refusal('play protected media'));
    });
  }

  // What a query says agrees with what asking gets. (The engine asks the shell about an embedded
  // document's query under the top-level document's origin.)
  var answered = create(null);
  ['notifications', 'geolocation', 'camera', 'microphone', 'clipboard-read'].forEach(
      function (name) { answered[name] = 1; });
  if (typeof Permissions !== 'undefined' && typeof Permissions.prototype.query === 'function') {
    var query = Permissions.prototype.query;
    replace(Permissions.prototype, 'query', function (descriptor) {
      var name = descriptor !== null && typeof descriptor === 'object' ? descriptor.name
                                                                       : undefined;
      if (typeof name !== 'string' || answered[name] !== 1)
        return apply(query, this, arguments);
      return apply(then, apply(query, this, [{name: name}]), [function (status) {
        try {
          defineProperty(status, 'state', {value: 'denied', enumerable: true});
        } catch (e) {}
        return status;
      }]);
    });
  }

  // The pointer: refused as the engine refuses it, with an event on the document.
  if (typeof Element !== 'undefined') {
    replace(Element.prototype, 'requestPointerLock', function () {
      var element = this;
      later(function () {
        var document = element && element.ownerDocument;
        if (document) apply(dispatch, document, [new PlainEvent('pointerlockerror')]);
      }, 0);
    });
  }
})();
