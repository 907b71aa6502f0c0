'use strict';
// The main page with its real language packs over one part of the collector's scenes
// (tests/ui/lib/i18n-scenes.js): this file's number names the part.

require('../lib/i18n-scenes.js').checkScenePart(__filename);
