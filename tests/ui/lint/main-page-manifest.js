'use strict';
// What the main page must reference, in what order, and who provides each file: the
// 49 sheets and 69 scripts of index.html, the icon and manifest links, and the page
// elements each script looks up. The page lint and the browser tests read this table.
// A file that lands later needs no change here: it appears under ui/ and is no longer
// reported as absent.

const SUBSYSTEMS = Object.freeze({
  1: 'Desktop shell',
  2: 'Application context and embedded UI',
  4: 'Hub session',
  5: 'Conversation routing',
  6: 'Core setup',
  7: 'Module registry and host',
  9: 'Mail reading',
  11: 'Postwell mailbox bridge',
  12: 'Onboarding and edition migration',
  13: 'Local profile',
  14: 'Family',
  15: 'Local records and typed upgrade',
  16: 'Work tools',
});

// The area that owns each file, as "<subsystem number>" plus the view it belongs to.
function owner(subsystem, area) {
  return Object.freeze({ subsystem, name: SUBSYSTEMS[subsystem], area });
}

// `page: true` marks the files that ship with the page itself (its foundation and
// layout sheets); they must exist. Every other file arrives with its owner's view.
const SHEETS = Object.freeze(
  [
    ['selka-i18n.css', owner(2, 'language layer'), true],
    ['realm.css', owner(2, 'base layer'), true],
    ['trace-dock.css', owner(4, 'work-trace dock')],
    ['needs-rail.css', owner(4, 'needs rail')],
    ['presence-work.css', owner(2, 'presence')],
    ['morning-wake.css', owner(12, 'morning view')],
    ['first-contact.css', owner(12, 'first-contact view')],
    ['selka-core-setup.css', owner(6, 'core setup view')],
    ['selka-onboarding.css', owner(12, 'onboarding overlay')],
    ['selka-life-profile.css', owner(13, 'local profile cards')],
    ['selka-profile-weather.css', owner(2, 'local-time colour'), true],
    ['turn-disclosure.css', owner(2, 'turn disclosure dialog, which no view creates')],
    ['kill-button.css', owner(1, 'owner stop')],
    ['approval-pane.css', owner(4, 'decision pane')],
    ['routing-panel.css', owner(5, 'routing and consent panel')],
    ['ormin-orange-glass.css', owner(2, 'accent'), true],
    ['ormin-glass-slider.css', owner(2, 'glass slider'), true],
    ['selka-wide-workspace.css', owner(2, 'workspace geometry'), true],
    ['chat-history.css', owner(15, 'conversation navigator')],
    ['lumenfold.css', owner(2, 'theme layer'), true],
    ['product-identity.css', owner(2, 'product identity')],
    ['lumenfold-source-palette.css', owner(2, 'source palette'), true],
    ['realm-model-focus.css', owner(2, 'realm focus view, which the page does not hold')],
    ['selka-home-literal.css', owner(2, 'home port'), true],
    ['selka-cockpit.css', owner(2, 'cockpit grid'), true],
    ['selka-home-intelligence.css', owner(2, 'home intelligence')],
    ['selka-command-today.css', owner(2, 'today command card')],
    ['home-readable.css', owner(2, 'home readability'), true],
    ['selka-module-shell.css', owner(2, 'home module slots'), true],
    ['selka-office.css', owner(16, 'office card')],
    ['selka-postwell.css', owner(11, 'mail area')],
    ['insight-panels.css', owner(2, 'system panel and commit strip')],
    ['home-quiet-row.css', owner(2, 'home quiet state'), true],
    ['ormin-family.css', owner(14, 'family view')],
    ['selka-module-skyweave.css', owner(7, 'module map view')],
    ['home-declutter.css', owner(2, 'small-card declutter')],
    ['left-pane.css', owner(2, 'left pane fold'), true],
    ['selka-topline.css', owner(2, 'top-line clocks')],
    ['ormin-brand/brand-v3.css', owner(2, 'emblem'), true],
    ['selka-window-fit.css', owner(2, 'home geometry'), true],
    ['exchange-cycle.css', owner(4, 'exchange strip')],
    ['selka-polish-20261011.css', owner(2, 'home polish')],
    ['selka-weather-header-20261013.css', owner(2, 'weather header')],
    ['selka-calm-20261014.css', owner(2, 'calm display'), true],
    ['selka-project-explorer.css', owner(16, 'repository cards')],
    ['menu-orange.css', owner(2, 'left menu colours'), true],
    ['selka-product2-residuals.css', owner(2, 'late layout corrections'), true],
    ['selka-mail-wide-20261103.css', owner(2, 'local mail surface'), true],
    ['link-notice.css', owner(1, 'link notice')],
  ].map(([file, by, page]) => Object.freeze({ file, owner: by, page: Boolean(page) })),
);

const SCRIPTS = Object.freeze(
  [
    ['selka-i18n.js', 'SelkaI18n', owner(2, 'translation')],
    ['locales/selka-locale-en.js', null, owner(2, 'translation')],
    ['locales/selka-locale-zh.js', null, owner(2, 'translation')],
    ['locales/selka-locale-hi.js', null, owner(2, 'translation')],
    ['locales/selka-locale-es.js', null, owner(2, 'translation')],
    ['locales/selka-locale-ar.js', null, owner(2, 'translation')],
    ['selka-time-format.js', 'SelkaTimeFormat', owner(2, 'translation')],
    ['kill-button.js', 'SelkaKillButton', owner(1, 'shell controls')],
    ['preview.js', 'SelkaPreview', owner(2, 'synthetic preview')],
    ['ui-model.js', 'OrminSelkaUI', owner(2, 'hub event model')],
    ['wide-context.js', 'SelkaWideContext', owner(4, 'work-context pane')],
    ['records-archive.js', 'SelkaRecordsArchive', owner(15, 'records archive')],
    ['conversation-navigator.js', 'SelkaConversationNavigator', owner(15, 'conversation navigator')],
    ['chat-history.js', 'SelkaChatHistory', owner(15, 'chat history')],
    ['today-activity.js', 'SelkaTodayActivity', owner(4, 'today activity')],
    ['wide-workspace.js', 'SelkaWideWorkspace', owner(4, 'workspace geometry')],
    ['selka-response.js', 'SelkaResponse', owner(2, 'home intelligence')],
    ['runtime-signal.js', 'OrminSelkaSignals', owner(2, 'runtime signal')],
    ['selka-home-face.js', 'SelkaParticleFace', owner(2, 'home face')],
    ['selka-consciousness.js', 'SelkaConsciousness', owner(2, 'presence evidence')],
    ['selka-presence.js', 'SelkaPresence', owner(2, 'presence')],
    ['trace-dock.js', 'SelkaTraceDock', owner(4, 'work-trace dock')],
    ['needs-rail.js', 'SelkaNeedsRail', owner(4, 'needs rail')],
    ['presence-work.js', 'SelkaPresenceWork', owner(2, 'presence')],
    ['directive-words.js', 'SelkaDirectiveWords', owner(4, 'directive words')],
    ['recovery-warning.js', 'SelkaRecoveryWarning', owner(12, 'recovery warning')],
    ['product-names.js', 'SelkaProductNames', owner(2, 'product names')],
    ['product-identity.js', 'SelkaProductIdentity', owner(2, 'product identity')],
    ['first-contact.js', 'SelkaFirstContact', owner(12, 'first contact')],
    ['morning-wake.js', 'SelkaMorningWake', owner(12, 'morning view')],
    ['tovra-status.js', '__SELKA_TOVRA_STATUS', owner(2, 'runtime signal')],
    ['selka-board-mounts-20261011.js', null, owner(2, 'shared controls')],
    ['commits-panel.js', 'SelkaCommitsPanel', owner(16, 'recent commits')],
    ['selka-project-explorer.js', 'SelkaProjectExplorer', owner(16, 'project explorer')],
    ['pane-resize.js', 'SelkaPaneResize', owner(1, 'shell controls')],
    ['native-routing.js', 'SelkaNativeRouting', owner(5, 'routing bridge')],
    ['routing-panel.js', 'SelkaRoutingPanel', owner(5, 'routing panel')],
    ['selka-calm.js', null, owner(2, 'shared controls')],
    ['selka-press-guard.js', 'SelkaPressGuard', owner(2, 'shared controls')],
    ['selka-control-names.js', 'SelkaControlNames', owner(2, 'shared controls')],
    ['approval-pane.js', 'SelkaApprovalPane', owner(4, 'decision pane')],
    ['shortcuts.js', 'SelkaShortcuts', owner(1, 'shell controls')],
    ['ormin-wordmark.js', 'OrminWordmark', owner(2, 'shared controls')],
    ['ormin-glass-slider.js', 'OrminGlassSlider', owner(2, 'shared controls')],
    ['selka-home-activity.js', 'SelkaHomeActivity', owner(2, 'today command')],
    ['selka-command-today.js', 'SelkaCommandToday', owner(2, 'today command')],
    ['selka-home-intelligence.js', 'SelkaHomeIntelligence', owner(2, 'home intelligence')],
    ['selka-product-catalog.js', 'SelkaProductCatalog', owner(2, 'shared controls')],
    ['selka-core-setup.js', 'SelkaCoreSetup', owner(6, 'core setup view')],
    ['selka-profile-weather.js', 'SelkaProfileWeather', owner(2, 'presence')],
    ['selka-module-review.js', 'SelkaModuleReview', owner(6, 'module review')],
    ['selka-life-profile.js', 'SelkaLifeProfile', owner(13, 'local profile')],
    ['selka-onboarding.js', 'SelkaOnboarding', owner(12, 'onboarding')],
    ['selka-capability-catalog.js', 'SelkaCapabilityCatalog', owner(6, 'capability catalogue')],
    ['ormin-family.js', 'SelkaFamily', owner(14, 'family view')],
    ['selka-module-skyweave.js', 'SelkaModuleSkyweave', owner(7, 'module map')],
    ['exchange-cycle.js', 'SelkaExchange', owner(4, 'exchange strip')],
    ['realm.js', 'SelkaCurrentThread', owner(4, 'page controller')],
    ['link-notice.js', 'SelkaLinkNotice', owner(1, 'link notice')],
    ['selka-calendar.js', 'SelkaCalendar', owner(14, 'calendar')],
    ['lumenfold.js', null, owner(1, 'owner greeting and page chrome')],
    ['selka-cockpit.js', 'SelkaCockpit', owner(2, 'home intelligence and cockpit')],
    ['left-pane.js', 'SelkaLeftPane', owner(1, 'shell controls')],
    ['selka-topline.js', null, owner(2, 'today command')],
    ['selka-module-registry.js', 'SelkaModuleLifecycle', owner(7, 'module registry')],
    ['selka-office.js', 'SelkaOffice', owner(16, 'office adapter')],
    ['selka-postwell-contract.js', 'SelkaPostwellContract', owner(11, 'mail area')],
    ['selka-recovered-mail.js', 'SelkaRecoveredMail', owner(9, 'recovered mail')],
    ['selka-postwell.js', 'SelkaPostwell', owner(11, 'mail area')],
  ].map(([file, global, by]) => Object.freeze({ file, global, owner: by })),
);

// Scripts J1 to J6 stand in the head; the rest at the end of the body.
const HEAD_SCRIPT_COUNT = 6;
// The icon and manifest links stand after this many sheets.
const ICONS_AFTER_SHEET = 38;
const ICON_LINKS = Object.freeze([
  Object.freeze({ rel: 'icon', href: 'ormin-brand/favicon.svg', type: 'image/svg+xml' }),
  Object.freeze({ rel: 'alternate icon', href: 'ormin-brand/favicon.ico' }),
  Object.freeze({ rel: 'apple-touch-icon', href: 'ormin-brand/icon-180.png' }),
  Object.freeze({ rel: 'manifest', href: 'site.webmanifest' }),
]);

const STAGE_VIEWS = Object.freeze([
  'view-local-mail',
  'view-recovered-mail',
  'view-first-contact',
  'view-pair',
  'view-alarm',
  'view-realm',
]);

// The six inline style attributes of the page: the micro bars' heights.
const MICRO_BAR_STYLES = Object.freeze(['--h:28%', '--h:44%', '--h:36%', '--h:60%', '--h:48%', '--h:72%']);

// aria-controls of the coding-evidence toggle names a workbench the page does not hold.
const IDREF_WITHOUT_TARGET = Object.freeze(['selka-coder-view']);

const CONVERSATION_IDS = [
  'thread', 'composer', 'input', 'btn-send', 'drafts', 'onesec', 'onesec-label', 'onesec-time',
  'offline', 'offline-last', 'delivery-status', 'composer-keep-status', 'turn-terminal', 'thinking-route', 'load-earlier',
  'trace-off', 'trace-compact', 'trace-batched', 'trace-full', 'conversation-title',
  'conversation-source', 'selka-context-toggle', 'coder-workbench-toggle', 'selka-conversation-boundary',
  'composer-shortcuts',
];
const CHAT_HISTORY_IDS = [
  'chat-history-controls', 'chat-history-up', 'chat-history-depth', 'chat-history-down',
  'chat-history-load', 'chat-achievements-toggle', 'chat-history-live', 'chat-history-position',
  'chat-history-notice', 'chat-achievements', 'chat-achievements-close', 'chat-achievements-list',
];
const PRESENCE_IDS = ['selka-presence', 'selka-orb', 'presence-caption', 'motion-still', 'motion-calm', 'motion-alive'];

// Ids a script may name although the page deliberately does not hold them: the value
// meter's stage belongs to a board this page does not carry, and its mounter finds
// nothing here by design. The weather pill's next-hours bubble is made by the greeting
// view once there is a reading to show. The Home intelligence panel makes its own section
// and heading. The routing panel makes the disclosure line under the composer when the
// page has none.
const SCRIPT_IDS_WITHOUT_ELEMENT = Object.freeze([
  'fusion-value-stage',
  'lf-glance-next',
  'selka-home-intelligence',
  'selka-intelligence-title',
  'outbound-disclosure',
]);

// The page elements each script of the page looks up (ids, or simple selectors where
// a script works through a class or attribute). A script missing from the page's
// folder still has its elements checked, so the page is ready when it lands.
const PAGE_ELEMENTS = Object.freeze({
  'selka-i18n.js': ['selka-language-picker'],
  'kill-button.js': ['selka-kill', 'selka-kill-status'],
  'shortcuts.js': ['zoom-status', 'contexts', 'context-today', 'context-home', 'context-work', 'context-life',
    'context-selka', 'thread-search', 'input'],
  'pane-resize.js': ['stage', 'view-realm', 'activity-rail', 'selka-side', '.selka-conversation-lanes', '.context-sidebar'],
  'left-pane.js': ['selka-left-pane', 'selka-left-toggle', 'selka-shell-nav', 'selka-shell-more',
    'selka-shell-more-menu', 'selka-module-review', '.lp-toggle-t', 'details.lp-sec[data-lp-sec="selka"]',
    'details.lp-sec[data-lp-sec="clocks"]', 'details.lp-sec[data-lp-sec="language"]'],
  'lumenfold.js': ['lf-search', 'lf-bell', 'lf-bell-dot', 'lf-bar-time', 'lf-bar-date', 'lf-glance-ic',
    'lf-glance-temp', 'lf-glance-cond', 'lf-inbox', 'lf-inbox-n', 'lf-rail-search', 'lf-orb-label',
    'lf-orb-line', 'lf-time', 'lf-date', 'lf-user', 'lf-user-ic', 'lf-user-name', 'lf-greet',
    'lf-now-time', 'lf-now-date', 'lf-home-day', 'lf-s-rem', 'lf-s-todo', 'lf-g-manor', 'lf-g-stop',
    'lf-g-route', 'lf-foot-right', '[data-lf-community]'],
  'selka-topline.js': ['lf-world', 'lf-glance', 'lf-glance-clock', 'lf-glance-wx', 'selka-fact-needs',
    'selka-fact-done', 'selka-fact-waiting'],
  'ormin-wordmark.js': ['[data-selka-wordmark]'],
  'ormin-glass-slider.js': ['.og-slider'],
  'realm.js': [
    'contexts', 'context-today', 'context-home', 'context-work', 'context-life', 'context-selka',
    'selka-onboarding-open', 'selka-onboarding-root', 'selka-open-recovered-mail', 'conn', 'preview-banner',
    'stage', 'view-pair', 'view-alarm', 'view-realm', 'view-local-mail', 'view-recovered-mail',
    'view-first-contact', 'selka-core-root', 'local-mail-entry', 'btn-open-local-mail', 'manor-url',
    'btn-ask', 'btn-local-manor', 'pair-who', 'who-id', 'who-fp', 'btn-pair', 'pair-wait', 'pair-manor-name',
    'pair-code', 'btn-copy-code', 'pair-approval-hint', 'pair-remote-hint', 'pair-problem', 'alarm-title',
    'alarm-body', 'btn-repair', 'btn-local-mail-pair', 'nav-kicker', 'nav-title', 'nav-today', 'nav-home',
    'nav-work', 'nav-life', 'nav-selka', 'thread-search', 'thread-list', 'new-thread', 'panel-today',
    'panel-home', 'panel-work', 'panel-life', 'panel-selka', 'decision-pane', 'routing-panel',
    'selka-context', 'chat-history-controls', 'selka-shell-more-menu', 'selka-shell-composer-slot',
    'selka-shell-context', 'selka-shell-open-conversation', 'rail-needs-you', 'proposals', 'needs-count',
    'rail-atlantis', 'rail-coming-up', 'rail-recent-work', 'receipts', 'receipts-empty', 'today-needs',
    'today-needs-count', 'today-needs-clear', 'today-home', 'today-work', 'today-life', 'today-selka',
    'today-selka-state', 'today-slipping', 'today-noticed', 'today-completed', 'today-timeline',
    'home-reminders-state', 'home-reminders-meta', 'home-todos-state', 'home-todos-meta', 'home-alerts-state',
    'home-alerts-meta', 'home-coming-up', 'home-recent-work', 'home-projects-state', 'home-projects-meta',
    'home-todos-list', 'work-decision-head', 'work-decision-meta', 'work-decision-badge',
    'work-reminders-state', 'work-reminders-meta', 'work-todos-state', 'work-todos-meta',
    'work-alerts-state', 'work-alerts-meta', 'work-projects-state', 'work-projects-meta',
    'work-decisions-list', 'work-projects-list', 'selka-build-wall', 'selka-project-workspace',
    'life-kicker', 'life-title', 'life-trio', 'life-sec-fun', 'life-sec-eye', 'life-sec-kids',
    'life-cards-fun', 'life-cards-eye', 'life-cards-kids', 'selka-today-menu', 'selka-today-board',
    'selka-thread-view', 'selka-life-streams', 'selka-today-needs', 'selka-today-work',
    'selka-today-receipts', 'selka-family-ledger', 'selka-module-review', ...CONVERSATION_IDS, ...PRESENCE_IDS,
    '[data-selka-destination="conversation"]', '[data-selka-destination="home"]',
    '[data-selka-destination="projects"]', '[data-selka-destination="postwell"]',
    '[data-selka-destination="life"]',
  ],
  'selka-home-face.js': ['lf-home-face'],
  'selka-consciousness.js': ['.selka-consciousness', ...PRESENCE_IDS],
  'selka-presence.js': PRESENCE_IDS,
  'presence-work.js': PRESENCE_IDS,
  'selka-module-registry.js': ['[data-selka-module-slot="selka.clocks"]', '[data-selka-module-slot="selka.weather"]'],
  'selka-home-intelligence.js': ['panel-today', '.selka-lf-main', '.selka-lf-overview', '.selka-lf-legacy', '.lf-foot'],
  'selka-cockpit.js': ['view-realm', 'activity-rail', '.workspace'],
  'selka-calendar.js': ['selka-calendar-card', 'selka-calendar-title', 'selka-calendar-previous',
    'selka-calendar-date', 'selka-calendar-today', 'selka-calendar-next', 'today-coming-up',
    'selka-next-label', 'selka-mini-week'],
  'selka-home-activity.js': ['selka-week-card', 'lf-activity-all', 'selka-mini-week', 'selka-week-empty',
    'selka-week-facts', 'selka-home-activity', 'selka-home-activity-note', 'lf-recent-list'],
  'today-activity.js': ['today-period-hour', 'today-period-day', 'today-period-week', 'today-period-month',
    'today-activity-previous', 'today-activity-date', 'today-activity-next', 'today-activity-current',
    'today-activity-range', 'today-activity-coverage', 'today-activity-message', 'today-activity-rows'],
  'morning-wake.js': ['morning-wake'],
  'product-identity.js': ['[data-product-identity]'],
  'selka-office.js': ['selka-office'],
  'selka-project-explorer.js': ['selka-project-explorer'],
  'commits-panel.js': ['commits-panel'],
  'ormin-family.js': ['selka-family-ledger'],
  'trace-dock.js': ['.conversation'],
  'chat-history.js': CHAT_HISTORY_IDS,
  'conversation-navigator.js': CHAT_HISTORY_IDS,
  'wide-context.js': ['selka-context', 'selka-context-toggle', 'selka-context-close'],
  'wide-workspace.js': ['stage', 'view-realm', '.workspace'],
  'approval-pane.js': ['decision-pane'],
  'routing-panel.js': ['routing-panel', 'composer'],
  'needs-rail.js': ['rail-needs-you', 'proposals', 'rail-atlantis', 'receipts'],
  'selka-module-review.js': ['selka-module-review'],
  'selka-life-profile.js': ['selka-profile-clocks', 'selka-profile-week', 'selka-profile-home',
    'selka-profile-work', 'selka-profile-life'],
  'selka-core-setup.js': ['selka-core-root'],
  'selka-onboarding.js': ['selka-onboarding-root', 'selka-onboarding-open'],
  'selka-recovered-mail.js': ['view-recovered-mail', 'selka-open-recovered-mail'],
  'selka-postwell.js': ['view-local-mail', 'local-mail-slot', 'selka-postwell', 'postwell-connections'],
  'first-contact.js': ['view-first-contact'],
});

module.exports = {
  SUBSYSTEMS,
  SHEETS,
  SCRIPTS,
  HEAD_SCRIPT_COUNT,
  ICONS_AFTER_SHEET,
  ICON_LINKS,
  STAGE_VIEWS,
  MICRO_BAR_STYLES,
  IDREF_WITHOUT_TARGET,
  PAGE_ELEMENTS,
  SCRIPT_IDS_WITHOUT_ELEMENT,
};
