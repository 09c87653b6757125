// Fills the problem page from its own address: which problem, the address
// that failed and the status the server answered. Only text content is set.
(function () {
  'use strict';

  var RETRY = {fa: 'تلاش دوباره', en: 'Retry'};
  var PAGES = {
    offline: {
      fa: ['اتصال به اینترنت برقرار نیست',
           'این رایانه به شبکه وصل نیست. به محض برقراری اتصال، پنل دوباره بارگذاری می‌شود.'],
      en: ['No connection',
           'This computer is not connected to a network. The panel loads again as soon as the connection is back.'],
    },
    unreachable: {
      fa: ['دسترسی به سرور ممکن نشد',
           'سرور پنل پاسخ نداد. برنامه خودکار دوباره تلاش می‌کند.'],
      en: ['The server could not be reached',
           'The panel’s server did not answer. It is tried again automatically.'],
    },
    'not-secure': {
      fa: ['اتصال امن نیست',
           'گواهی امنیتی سرور معتبر نیست، به همین دلیل پنل باز نشد.'],
      en: ['The connection is not secure',
           'The server’s certificate is not trusted, so the panel was not opened.'],
    },
    server: {
      fa: ['سرور در حال حاضر در دسترس نیست',
           'سرور پنل با خطا پاسخ داد. برنامه خودکار دوباره تلاش می‌کند.'],
      en: ['The server is not available right now',
           'The panel’s server answered with an error. It is tried again automatically.'],
    },
    stopped: {
      fa: ['پنل به‌طور غیرمنتظره متوقف شد',
           'پنل چند بار پشت سر هم متوقف شد، به همین دلیل خودکار دوباره بارگذاری نمی‌شود.'],
      en: ['The panel stopped unexpectedly',
           'It stopped several times in a row, so it is not reloaded by itself.'],
      button: {fa: 'بارگذاری دوباره', en: 'Reload'},
    },
  };

  function text(id, value) {
    document.getElementById(id).textContent = value;
  }

  // The address as a person reads it: escapes decoded, unless that would give
  // characters that can hide or reorder what is shown.
  function readable(address) {
    var decoded;
    try {
      decoded = decodeURI(address);
    } catch (error) {
      return address;
    }
    return /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/
        .test(decoded) ? address : decoded;
  }

  var params = new URLSearchParams(location.search);
  var kind = Object.prototype.hasOwnProperty.call(PAGES, params.get('problem'))
      ? params.get('problem') : 'unreachable';
  var page = PAGES[kind];
  var button = page.button || RETRY;
  document.documentElement.className = kind;
  document.title = page.en[0];
  text('title-fa', page.fa[0]);
  text('text-fa', page.fa[1]);
  text('title-en', page.en[0]);
  var english = page.en[1];
  var status = params.get('status');
  if (kind === 'server' && /^5\d\d$/.test(status || '')) english += ' (HTTP ' + status + ')';
  text('text-en', english);
  text('button-fa', button.fa);
  text('button-en', button.en);
  var address = params.get('address');
  if (address) {
    var shown = document.getElementById('address');
    shown.textContent = readable(address);
    shown.hidden = false;
  }
  document.getElementById('retry').focus();
})();
