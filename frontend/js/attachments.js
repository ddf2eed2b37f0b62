// Files attached from the chat box: each is uploaded at once (POST /api/files/upload) and shown as
// a chip above the text box; the message then goes out with its content as parts: the text, an
// image_url part for each picture and, for any other file, a text part holding a Markdown link.
// Messages with parts are shown with their pictures and links, live and in a reopened session.
(function () {
  'use strict';
  const P = window.Parlora;
  const IMAGE = /\.(jpe?g|png|gif)$/i;
  const ACCEPT = '.jpg,.jpeg,.png,.gif,.pdf,.doc,.docx,.txt,.md,.csv,.xlsx';
  // A text part that is nothing but a link to an uploaded file: [name](/api/files/stored-name)
  const FILE_LINK = /^\[((?:[^\]\\]|\\.)*)\]\((\/api\/files\/[^\s()]+)\)$/;

  const box = document.querySelector('.input-box');
  const input = document.getElementById('message-input');
  const picker = document.createElement('input');
  picker.type = 'file';
  picker.multiple = true;
  picker.accept = ACCEPT;
  picker.hidden = true;
  picker.id = 'attach-input';
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'attach-button';
  button.className = 'icon-button attach';
  button.title = '添加附件';
  button.setAttribute('aria-label', '添加附件');
  button.innerHTML = '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path d="M20 11.5l-8.1 8.1a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  const list = document.createElement('ul');
  list.className = 'attachments';
  list.id = 'attachments';
  list.setAttribute('aria-label', '附件');
  list.hidden = true;
  if (box) {
    box.prepend(button, picker);
    box.before(list);
  }

  const files = [];  // {name, url, uploading, chip}

  function escapeLinkText(name) { return name.replace(/[\\[\]]/g, '\\$&'); }

  function refresh() {
    list.hidden = files.length === 0;
    if (P.core.updateSendButton) P.core.updateSendButton();
  }

  function chip(entry) {
    const li = document.createElement('li');
    li.className = 'attachment';
    const name = document.createElement('span');
    name.className = 'attachment-name';
    name.textContent = entry.name;
    const status = document.createElement('span');
    status.className = 'attachment-status';
    status.textContent = '上传中…';
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'attachment-remove';
    remove.textContent = '×';
    remove.setAttribute('aria-label', '移除附件 ' + entry.name);
    remove.addEventListener('click', function () {
      const i = files.indexOf(entry);
      if (i >= 0) files.splice(i, 1);
      li.remove();
      refresh();
      input.focus();
    });
    li.append(name, status, remove);
    entry.chip = li;
    entry.status = status;
    return li;
  }

  async function upload(file) {
    const entry = {name: file.name, url: '', uploading: true};
    files.push(entry);
    list.append(chip(entry));
    refresh();
    let error = '';
    try {
      const form = new FormData();
      form.append('file', file, file.name);
      const res = await fetch('/api/files/upload', {method: 'POST', body: form, credentials: 'same-origin'});
      const reply = await res.json().catch(function () { return null; });
      const data = reply && reply.data;
      if (res.ok && reply && reply.code === 200 && data && data.url) entry.url = data.url;
      else error = (data && data.error) || ('HTTP ' + res.status);
    } catch (e) {
      error = '网络错误';
    }
    entry.uploading = false;
    if (error) {
      const i = files.indexOf(entry);
      if (i >= 0) files.splice(i, 1);
      entry.chip.remove();
      refresh();
      P.dialogs.alert('文件上传失败：' + file.name + '（' + error + '）');
      return;
    }
    entry.status.textContent = '';
    entry.chip.classList.add('uploaded');
    refresh();
  }

  button.addEventListener('click', function () { picker.click(); });
  picker.addEventListener('change', function () {
    for (const file of Array.from(picker.files || [])) upload(file);
    picker.value = '';
  });

  // Sending waits for the uploads: a file still on its way is not yet a part.
  P.transform('has-attachments', function (has) { return has || files.some(function (f) { return f.url; }); });
  P.transform('outgoing-content', function (text) {
    const ready = files.filter(function (f) { return f.url; });
    if (ready.length === 0) return text;
    const parts = text ? [{type: 'text', text: text}] : [];
    for (const f of ready) {
      if (IMAGE.test(f.name)) parts.push({type: 'image_url', image_url: {url: f.url}});
      else parts.push({type: 'text', text: '[' + escapeLinkText(f.name) + '](' + f.url + ')'});
    }
    return parts;
  });
  // Once sent, the files that went with the message leave the text box.
  P.on('sent', function (content) {
    if (!Array.isArray(content)) return;
    for (const f of files.filter(function (f) { return f.url; })) {
      files.splice(files.indexOf(f), 1);
      f.chip.remove();
    }
    refresh();
  });

  function safeUrl(url) {
    return /^(\/api\/files\/|https:\/\/|http:\/\/|data:image\/)/i.test(String(url || '')) ? String(url) : '';
  }

  function fileLink(name, url) {
    const a = document.createElement('a');
    a.className = 'attachment-link';
    a.href = url;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.textContent = '📎 ' + name;
    return a;
  }

  // Content given as parts: text (the user's escaped, an agent's as Markdown), pictures, and links
  // to uploaded files.
  P.on('render-parts', function (content, parts, opts) {
    let text = '';
    for (const part of parts) {
      if (!part) continue;
      if (part.type === 'image_url') {
        const url = safeUrl(part.image_url && part.image_url.url);
        if (!url) continue;
        const img = document.createElement('img');
        img.className = 'attachment-image';
        img.src = url;
        img.alt = '图片附件';
        img.loading = 'lazy';
        content.append(img);
        continue;
      }
      if (part.type !== 'text' || !part.text) continue;
      const link = FILE_LINK.exec(part.text);
      if (link) {
        content.append(fileLink(link[1].replace(/\\(.)/g, '$1'), link[2]));
        continue;
      }
      text += (text ? '\n' : '') + part.text;
      const block = document.createElement('div');
      block.className = 'message-text';
      if (opts.own) {
        block.textContent = part.text;
      } else {
        block.innerHTML = opts.markdown(part.text);
      }
      content.append(block);
    }
    if (!opts.own) P.emit('rendered', content, text);
  });
})();
