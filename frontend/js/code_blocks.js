// Replies' code blocks: highlighted by their language (highlight.js, when it knows the language),
// with the language's name and a copy button above each block; and a copy button under every reply
// that copies the reply's Markdown text.
(function () {
  'use strict';
  const P = window.Parlora;

  function languageOf(code) {
    const match = /(?:^|\s)language-([\w+#.-]+)/.exec(code.className);
    return match ? match[1].toLowerCase() : '';
  }

  function highlight(code, language) {
    const hljs = window.hljs;
    if (!hljs || !language || !hljs.getLanguage(language)) return;
    const text = code.textContent;
    code.innerHTML = hljs.highlight(text, {language: language, ignoreIllegals: true}).value;
    code.classList.add('hljs');
  }

  function decorateBlock(pre) {
    const code = pre.querySelector('code');
    if (!code || pre.parentElement.classList.contains('code-block')) return;
    const language = languageOf(code);
    const source = code.textContent;
    highlight(code, language);
    const block = document.createElement('div');
    block.className = 'code-block';
    const bar = document.createElement('div');
    bar.className = 'code-block-bar';
    const name = document.createElement('span');
    name.className = 'code-language';
    name.textContent = language || 'text';
    bar.append(name, P.clipboard.copyButton('copy-code', '复制代码', function () { return source; }));
    pre.replaceWith(block);
    block.append(bar, pre);
  }

  P.on('rendered', function (content, text) {
    for (const pre of content.querySelectorAll('pre')) decorateBlock(pre);
    const message = content.closest('.message');
    if (message) message.parloraText = text;
  });

  // The actions under a reply: its copy button first; other features add theirs after it.
  P.on('message', function (el, opts) {
    if (opts.own || opts.status === 'thinking') return;
    const actions = P.messageActions(el);
    actions.prepend(P.clipboard.copyButton('copy-reply', '复制', function () {
      return el.parloraText != null ? el.parloraText : el.querySelector('.message-content').textContent;
    }));
  });
})();
