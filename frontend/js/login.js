// The sign-in page: asks the user service (through the server's proxy) which sign-in methods
// exist, shows the fields of the chosen one, posts them and moves on to the chat page. The
// session is the cookie the proxy sets; this page stores nothing.
(function () {
  'use strict';

  const form = document.getElementById('login-form');
  const container = document.getElementById('form-container');
  const button = document.getElementById('login-button');
  const tooltip = document.getElementById('error-tooltip');
  const tooltipText = document.getElementById('error-message');
  let tooltipTimer = null;

  const EYE = '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z" fill="none" stroke="currentColor" stroke-width="2"/><circle cx="12" cy="12" r="3" fill="none" stroke="currentColor" stroke-width="2"/></svg>';
  const EYE_OFF = '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z" fill="none" stroke="currentColor" stroke-width="2"/><circle cx="12" cy="12" r="3" fill="none" stroke="currentColor" stroke-width="2"/><line x1="3" y1="3" x2="21" y2="21" stroke="currentColor" stroke-width="2"/></svg>';

  function showError(text) {
    tooltipText.textContent = text;
    tooltip.hidden = false;
    tooltip.classList.remove('visible');
    void tooltip.offsetWidth; // restart the fade
    tooltip.classList.add('visible');
    clearTimeout(tooltipTimer);
    tooltipTimer = setTimeout(function () {
      tooltip.classList.remove('visible');
      tooltip.hidden = true;
    }, 3000);
  }

  // One input for a field of a method; ids and hints are the service's and go in as text.
  function renderField(field) {
    const wrap = document.createElement('div');
    wrap.className = 'field';
    const id = String(field.id);
    const input = document.createElement('input');
    input.id = id;
    input.name = id;
    if (id === 'pass') {
      input.type = 'password';
      input.placeholder = field.hint == null ? '' : String(field.hint);
      input.autocomplete = 'current-password';
      const row = document.createElement('div');
      row.className = 'password-row';
      const eye = document.createElement('button');
      eye.type = 'button';
      eye.className = 'eye';
      eye.setAttribute('aria-label', '显示密码');
      eye.innerHTML = EYE;
      eye.addEventListener('click', function () {
        const hidden = input.type === 'password';
        input.type = hidden ? 'text' : 'password';
        eye.innerHTML = hidden ? EYE_OFF : EYE;
        eye.setAttribute('aria-label', hidden ? '隐藏密码' : '显示密码');
      });
      row.append(input, eye);
      const note = document.createElement('p');
      note.className = 'field-note';
      note.textContent = '如果您忘记密码请联系管理员';
      wrap.append(row, note);
      return wrap;
    }
    input.type = field.type == null ? 'text' : String(field.type);
    input.placeholder = id === 'user' ? '请输入手机号' : (field.hint == null ? '' : String(field.hint));
    if (input.type === 'password') input.autocomplete = 'current-password';
    wrap.append(input);
    return wrap;
  }

  function renderFields(holder, method) {
    holder.replaceChildren();
    for (const field of method.args || []) holder.append(renderField(field));
  }

  function renderForm(spec) {
    container.replaceChildren();
    const methods = Array.isArray(spec.auths) ? spec.auths : [];
    const fields = document.createElement('div');
    fields.id = 'auth-fields';
    if (methods.length === 1) {
      renderFields(fields, methods[0]);
      container.append(fields);
      button.disabled = false;
      return;
    }
    const methodsBox = document.createElement('div');
    methodsBox.id = 'auth-methods';
    methodsBox.className = 'select-wrap';
    const select = document.createElement('select');
    select.id = 'auth-method';
    const first = document.createElement('option');
    first.value = '';
    first.textContent = '请选择登录方式';
    select.append(first);
    for (const m of methods) {
      const option = document.createElement('option');
      option.value = String(m.id);
      option.textContent = m.type == null ? '' : String(m.type);
      select.append(option);
    }
    const arrow = document.createElement('span');
    arrow.className = 'select-arrow';
    arrow.textContent = '▼';
    methodsBox.append(select, arrow);
    select.addEventListener('change', function () {
      const chosen = methods.find(function (m) { return String(m.id) === select.value; });
      if (!chosen) {
        fields.replaceChildren();
        button.disabled = true;
        return;
      }
      renderFields(fields, chosen);
      button.disabled = false;
    });
    container.append(methodsBox, fields);
    button.disabled = true;
  }

  // A spec that could not be had: the reason, and a way to ask again, in the card itself.
  function showLoadFailure(text) {
    showError(text);
    const box = document.createElement('div');
    box.className = 'load-failure';
    box.setAttribute('role', 'alert');
    const note = document.createElement('p');
    note.textContent = text;
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.id = 'retry-spec';
    retry.className = 'retry';
    retry.textContent = '重试';
    retry.addEventListener('click', load);
    box.append(note, retry);
    container.replaceChildren(box);
  }

  async function load() {
    button.disabled = true;
    try {
      const res = await fetch('/api/um/login/spec?realm=halyx');
      const reply = await res.json();
      if (reply && reply.code === 200 && reply.data) renderForm(reply.data);
      else showLoadFailure('加载登录配置失败');
    } catch (e) {
      showLoadFailure('网络错误，请稍后重试');
    }
  }

  form.addEventListener('submit', async function (event) {
    event.preventDefault();
    const body = new URLSearchParams();
    for (const el of form.elements) {
      if (!el.name || el.tagName === 'BUTTON' || el.id === 'auth-method') continue;
      const value = String(el.value).trim();
      if (value !== '') body.append(el.name, value);
    }
    try {
      const res = await fetch('/api/um/login', {
        method: 'POST',
        headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        body: body.toString(),
      });
      const reply = await res.json();
      if (reply && reply.code === 200 && reply.data) {
        window.location.href = '/index.html';
        return;
      }
      // The proxy's own failure (the user service cannot be reached): its wording is for the log.
      if (reply && reply.code >= 500) showError('登录服务暂时不可用，请稍后重试');
      else showError(reply && reply.mesg ? String(reply.mesg) : '登录失败，请检查用户名和密码');
    } catch (e) {
      showError('网络错误，请稍后重试');
    }
  });

  load();
})();
