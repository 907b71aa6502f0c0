'use strict';
// The pure members of the work tools' views: the relative time that the commit strip
// and the repository cards share (the page's one rule for times), and what the Office
// card may offer for a state answer of the office adapter.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts, plain, publishedGlobals } = require('../lib/load-script.js');

// In the page's order: the one rule for times first, then the views that use it.
const window = loadScripts(['selka-time-format.js', 'commits-panel.js', 'selka-project-explorer.js', 'selka-office.js']);
const { SelkaCommitsPanel, SelkaProjectExplorer, SelkaOffice, SelkaTimeFormat } = window;

const NOW_MS = 1_800_000_000_000;
const NOW_S = NOW_MS / 1000;
const DAY_S = 86_400;

describe('work tools views', () => {
  it('publishes three globals beside the rule for times, the two read-only views frozen', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaCommitsPanel', 'SelkaOffice', 'SelkaProjectExplorer', 'SelkaTimeFormat']);
    assert.ok(Object.isFrozen(SelkaCommitsPanel));
    assert.ok(Object.isFrozen(SelkaProjectExplorer));
  });

  it('tells a commit time relative to now', () => {
    const cases = [
      { name: '89 s', at: NOW_S - 89, text: 'just now' },
      { name: '90 s', at: NOW_S - 90, text: '2 min ago' },
      { name: '100 s', at: NOW_S - 100, text: '2 min ago' },
      { name: 'just under 1.5 h', at: NOW_S - 5399, text: '90 min ago' },
      { name: '1.5 h', at: NOW_S - 5400, text: '2 h ago' },
      { name: '1.5 days', at: NOW_S - 129_600, text: '2 days ago' },
      { name: '40 days', at: NOW_S - 40 * DAY_S, text: '1 months ago' },
      { name: '45 days', at: NOW_S - 45 * DAY_S, text: '2 months ago' },
      { name: 'a year', at: NOW_S - 365 * DAY_S, text: '1 years ago' },
      { name: 'three years', at: NOW_S - 3 * 365 * DAY_S, text: '3 years ago' },
      { name: 'a future time', at: NOW_S + 3600, text: 'just now' },
      { name: 'half a second off', at: NOW_S - 89.4, text: 'just now' },
    ];
    for (const c of cases) {
      assert.equal(SelkaTimeFormat.ago(c.at, NOW_MS), c.text, c.name);
      assert.equal(SelkaTimeFormat.shownAgo(c.at, NOW_MS), c.text, `shown with no language layer: ${c.name}`);
    }
  });

  it('offers the Office choices that the state answer allows', () => {
    const state = (libreoffice, microsoft, defaults = { word: false, excel: false, powerpoint: false }) =>
      ({ schema: 'SELKA_OFFICE_LOCAL_V1', libreoffice, microsoft, defaults });
    const ready = { word: true, excel: true, powerpoint: true };
    const cases = [
      { name: 'no state', state: null,
        want: { local: false, web: false, download: false, localStatus: 'LibreOffice needs a verified local installation.' } },
      { name: 'another schema', state: { schema: 'OTHER', libreoffice: { launch_verified: true, installed: true } },
        want: { local: false, web: false, download: false, localStatus: 'LibreOffice needs a verified local installation.' } },
      { name: 'nothing verified, not installed', state: state({ launch_verified: false, installed: false }, { launch_verified: false }),
        want: { local: false, web: false, download: true, localStatus: 'LibreOffice needs a verified local installation.' } },
      { name: 'installed but not verified', state: state({ launch_verified: false, installed: true }, { launch_verified: true }),
        want: { local: false, web: true, download: false, localStatus: 'LibreOffice needs a verified local installation.' } },
      { name: 'verified, defaults elsewhere', state: state({ launch_verified: true, installed: true }, { launch_verified: true }),
        want: { local: true, web: true, download: false, localStatus: 'Choose LibreOffice as your default for Office files.' } },
      { name: 'verified, two of three defaults', state: state({ launch_verified: true, installed: true }, {}, { ...ready, excel: false }),
        want: { local: true, web: false, download: false, localStatus: 'Choose LibreOffice as your default for Office files.' } },
      { name: 'verified, every default', state: state({ launch_verified: true, installed: true }, {}, ready),
        want: { local: true, web: false, download: false, localStatus: 'Word, Excel and PowerPoint defaults are ready.' } },
      { name: 'a truthy flag that is not true', state: state({ launch_verified: 1, installed: 'yes' }, { launch_verified: 'true' }),
        want: { local: false, web: false, download: true, localStatus: 'LibreOffice needs a verified local installation.' } },
    ];
    for (const c of cases) assert.deepEqual(plain(SelkaOffice.choices(c.state)), c.want, c.name);
  });
});
