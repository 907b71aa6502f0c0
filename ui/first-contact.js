// The first-contact view: a short greeting in the owner's and Selka's own names, taken
// from a completed onboarding record, with the choice of where Selka thinks and the
// recovery warning. It connects nothing: an outside model needs the connector, which
// this computer does not have, and the view says so instead of offering it.
(function (root) {
  'use strict';

  const SCHEMA = 'ormin.selka.onboarding.v1';
  const PRONOUNS = Object.freeze(['HE', 'THEY', 'SHE']);
  const TEXT = Object.freeze({
    progress: 'First contact',
    hello: 'Hello,',
    helloAlone: 'Hello.',
    waiting: 'Your Selka setup is not finished yet. Finish it to meet Selka here.',
    is: 'is here with you, on this computer.',
    think: 'Where Selka thinks',
    local: 'On this computer',
    outside: 'Outside model',
    needs: 'Needs',
    outsideNote: 'Outside models need a connector that is not installed on this computer. Nothing is connected.',
    connectorNote: 'Outside models need',
  });
  const PRONOUN_WORDS = Object.freeze({ HE: 'he/him', THEY: 'they/them', SHE: 'she/her' });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isText = (value) => typeof value === 'string' && value.trim() !== '';

  // The names a completed record gives, or null.
  function namesOf(answer) {
    const data = isObject(answer) && answer.ok === true ? answer.data : null;
    if (!isObject(data) || data.schema !== SCHEMA || data.completed !== true || !isObject(data.preferences)) return null;
    const p = data.preferences;
    return {
      user_name: typeof p.user_name === 'string' ? p.user_name.trim() : '',
      selka_name: isText(p.selka_name) ? p.selka_name.trim() : 'Selka',
      pronouns: PRONOUNS.includes(p.pronouns) ? p.pronouns : 'THEY',
    };
  }

  function connectorOf(names) {
    return isObject(names) && isText(names.CONNECTOR_NAME) ? names.CONNECTOR_NAME : null;
  }

  function mount(host, options = {}) {
    if (!host || typeof host.appendChild !== 'function') return null;
    const doc = host.ownerDocument;
    const recovery = isObject(options.recovery) && typeof options.recovery.render === 'function' ? options.recovery : null;
    let names = null;
    let disposed = false;

    const make = (tag, className, text, skip) => {
      const element = doc.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined && text !== null) element.textContent = text;
      if (skip) element.setAttribute('data-i18n-skip', '');
      return element;
    };

    function render() {
      if (disposed) return;
      const card = make('div', 'fc-card');
      const orb = make('div', 'fc-orb');
      orb.setAttribute('aria-hidden', 'true');
      card.append(orb, make('p', 'fc-progress', TEXT.progress));
      if (!names) {
        card.append(make('h2', 'fc-heading', TEXT.helloAlone), make('p', 'fc-text', TEXT.waiting));
        host.replaceChildren(card);
        return;
      }
      const heading = make('h2', 'fc-heading');
      if (names.user_name) heading.append(make('span', null, TEXT.hello), ' ', make('span', null, names.user_name, true));
      else heading.textContent = TEXT.helloAlone;
      const intro = make('p', 'fc-text');
      intro.append(make('span', null, names.selka_name, true), ' ', make('span', 'fc-pronouns', `(${PRONOUN_WORDS[names.pronouns]})`, true), ' ', make('span', null, TEXT.is));
      card.append(heading, intro);

      const choices = make('div', 'fc-choices');
      choices.setAttribute('role', 'group');
      choices.setAttribute('aria-label', TEXT.think);
      const local = make('button', 'fc-button', TEXT.local);
      local.type = 'button';
      local.setAttribute('aria-pressed', 'true');
      const outside = make('button', 'fc-button');
      outside.type = 'button';
      outside.disabled = true;
      const connector = connectorOf(root.SelkaProductNames);
      outside.append(make('span', null, TEXT.outside));
      if (connector) outside.append(' · ', make('span', null, TEXT.needs), ' ', make('span', null, connector, true));
      choices.append(local, outside);
      card.appendChild(choices);
      const note = make('p', 'fc-note');
      if (connector) note.append(make('span', null, TEXT.connectorNote), ' ', make('span', null, connector, true), '.');
      else note.textContent = TEXT.outsideNote;
      card.appendChild(note);
      if (recovery) recovery.render(card, {});
      host.replaceChildren(card);
    }

    // A completed onboarding answer: its names replace what the card shows.
    function update(answer) {
      const taken = namesOf(answer);
      if (!taken) return false;
      names = taken;
      render();
      return true;
    }

    function destroy() {
      disposed = true;
      host.replaceChildren();
    }

    render();
    return Object.freeze({ update, destroy });
  }

  const api = Object.freeze({ mount, namesOf });
  root.SelkaFirstContact = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
