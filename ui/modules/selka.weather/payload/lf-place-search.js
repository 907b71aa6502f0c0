// The weather sheet's offline place search: finds a place by city, region, country or
// postal code, and lists countries, regions and cities for browsing, all over the place
// data shipped in this folder. Nothing typed here leaves the computer.
//
// A pure engine: it touches no page element, invokes no native command and keeps no
// timer. The sheet loads the data files, creates one engine over `LFGAZ`, hands it the
// postal files a query needs (`postalNeeds`, `setPostal`) and shows what `search`,
// `countries`, `regions` and `cities` answer. Every name is folded once, when the engine
// is created, so a keystroke only compares folded texts.
(function (root) {
  'use strict';

  const DEFAULT_LIMIT = 8;
  const DEFAULT_CITY_LIMIT = 300;
  // A country typed whole lists its places; more than the sheet can show is never needed.
  const COUNTRY_GATHER_LIMIT = 401;
  // Prefix matches of a postal code, per country: a short key could match thousands.
  const POSTAL_PREFIX_LIMIT = 40;
  const MIN_PREFIX_KEY = 3;
  const MIN_TEXT_QUERY = 2;
  const MIN_COUNTRY_WORD = 3;

  const FIRST_NAME_TOKEN_SCORE = 6;
  const LATER_NAME_TOKEN_SCORE = 2;
  const REGION_TOKEN_SCORE = 2;
  const COUNTRY_TOKEN_SCORE = 2;
  const WHOLE_NAME_SCORE = 5;
  const NAME_PREFIX_SCORE = 2;
  const POPULATION_WEIGHT = 1.2;

  const FAHRENHEIT_COUNTRIES = Object.freeze(['US', 'BS', 'BZ', 'KY', 'PW', 'LR']);
  const COUNTRY_ALIASES = Object.freeze({
    usa: 'US',
    us: 'US',
    america: 'US',
    uk: 'GB',
    gb: 'GB',
    britain: 'GB',
    england: 'GB',
    uae: 'AE',
    deutschland: 'DE',
  });
  // Countries whose short name carries the region's code ("Austin, TX").
  const SHORT_REGION_COUNTRIES = Object.freeze(['US', 'CA', 'AU']);
  const MAX_SHORT_REGION_CODE = 3;

  // Postal files are searched in this order; a query of digits only in the first list.
  const POSTAL_ORDER = Object.freeze(['US', 'CA', 'GB', 'AU', 'DE', 'FR']);
  const DIGIT_POSTAL_COUNTRIES = Object.freeze(['US', 'DE', 'FR', 'AU']);
  const DIGIT_POSTAL_KEY = 5;
  const CA_POSTAL_KEY = 3;
  // A full British code ends in its three-character inward code.
  const GB_INWARD = 3;
  const DIGIT_POSTAL_SHAPE = /^\d{3,5}(?:-\d{0,4})?$/;
  const CA_POSTAL_SHAPE = /^[A-Z]\d[A-Z](?:\d[A-Z]\d)?$/;
  const GB_POSTAL_SHAPE = /^[A-Z]{1,2}\d[A-Z0-9]?\d?[A-Z]{0,2}$/;

  // ---- Pure text helpers -------------------------------------------------------------

  const ASCII_ONLY = /^[\x00-\x7f]*$/;
  const COMBINING_MARKS = /[\u0300-\u036f]/g;
  const OTHER_CHARACTERS = /[^a-z0-9]+/g;

  // Accents, case and punctuation never decide a match: "São Paulo" and "sao-paulo" are
  // the same words.
  function fold(text) {
    let folded = String(text === undefined || text === null ? '' : text);
    // Plain ASCII has nothing to decompose; most names are.
    if (!ASCII_ONLY.test(folded)) folded = folded.normalize('NFD').replace(COMBINING_MARKS, '');
    return folded.toLowerCase().replace(OTHER_CHARACTERS, ' ').trim();
  }

  // Names in folded order, then by their own code units, so the order never depends on
  // the locale of the machine that sorts.
  function compareNames(a, b) {
    const fa = fold(a);
    const fb = fold(b);
    if (fa !== fb) return fa < fb ? -1 : 1;
    if (a === b) return 0;
    return String(a) < String(b) ? -1 : 1;
  }

  // "Springfield, Illinois, United States"; a region named like its city is said once.
  function placeLabel(name, regionName, countryName) {
    const shown = [name];
    if (regionName && fold(regionName) !== fold(name)) shown.push(regionName);
    if (countryName) shown.push(countryName);
    return shown.join(', ');
  }

  function unitsOf(cc) {
    return FAHRENHEIT_COUNTRIES.includes(String(cc || '').toUpperCase()) ? 'fahrenheit' : 'celsius';
  }

  function shortName(name, cc, regionCode) {
    if (SHORT_REGION_COUNTRIES.includes(cc) && regionCode && regionCode.length <= MAX_SHORT_REGION_CODE) {
      return `${name}, ${regionCode}`;
    }
    return name;
  }

  // A word of `padded` (a folded text with one leading blank) starts with the token
  // (given with its leading blank).
  function startsAWord(padded, spacedToken) {
    return padded.includes(spacedToken);
  }

  function compactUpper(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/\s+/g, '')
      .toUpperCase();
  }

  function postalNeedsOf(query, loaded) {
    const q = compactUpper(query);
    const needs = [];
    if (DIGIT_POSTAL_SHAPE.test(q)) needs.push(...DIGIT_POSTAL_COUNTRIES);
    if (CA_POSTAL_SHAPE.test(q)) needs.push('CA');
    if (GB_POSTAL_SHAPE.test(q)) needs.push('GB');
    return needs.filter((cc) => !loaded.has(cc));
  }

  // The first `k` of `list` in the order `before` gives, without sorting the rest: a
  // short query matches thousands of places, of which the sheet shows a handful.
  function topRanked(list, k, before) {
    const top = [];
    for (const item of list) {
      if (top.length === k && !before(item, top[k - 1])) continue;
      let at = top.length < k ? top.length : k - 1;
      top[at] = item;
      while (at > 0 && before(top[at], top[at - 1])) {
        const previous = top[at - 1];
        top[at - 1] = top[at];
        top[at] = previous;
        at -= 1;
      }
    }
    return top;
  }

  function countOf(value, fallback) {
    if (typeof value !== 'number' || Number.isNaN(value)) return fallback;
    return Math.max(0, Math.floor(value));
  }

  // ---- The engine --------------------------------------------------------------------

  function create(gaz) {
    const source = gaz && typeof gaz === 'object' ? gaz : {};
    const countryList = Array.isArray(source.countries) ? source.countries : [];
    const regionTable = source.regions && typeof source.regions === 'object' ? source.regions : {};
    const cityRows = Array.isArray(source.cities) ? source.cities : [];

    // Countries: id by code, folded name padded for word starts, aliases.
    const countryIds = new Map();
    const countryCodes = [];
    const countryNames = [];
    const countryFolded = [];
    const countryPadded = [];
    const countryAliases = [];
    const countryByWhole = new Map();
    function countryId(cc, name) {
      let id = countryIds.get(cc);
      if (id !== undefined) return id;
      id = countryCodes.length;
      countryIds.set(cc, id);
      countryCodes.push(cc);
      countryNames.push(name === undefined ? cc : String(name));
      const folded = fold(name);
      countryFolded.push(folded);
      countryPadded.push(` ${folded}`);
      countryAliases.push(Object.keys(COUNTRY_ALIASES).filter((alias) => COUNTRY_ALIASES[alias] === cc));
      if (folded && !countryByWhole.has(folded)) countryByWhole.set(folded, cc);
      return id;
    }
    for (const entry of countryList) {
      if (Array.isArray(entry)) countryId(String(entry[0]), entry[1]);
    }

    // Regions: one id per country and code, with the folded name and code.
    const regionIds = new Map();
    const regionNames = [];
    const regionPadded = [];
    const regionCodeFolded = [];
    function regionId(cc, code) {
      const key = `${cc}\u0000${code}`;
      let id = regionIds.get(key);
      if (id !== undefined) return id;
      id = regionNames.length;
      regionIds.set(key, id);
      const table = regionTable[cc];
      const name = table && Object.prototype.hasOwnProperty.call(table, code) ? String(table[code]) : '';
      regionNames.push(name);
      regionPadded.push(` ${fold(name)}`);
      regionCodeFolded.push(fold(code));
      return id;
    }

    // Places in data order, every name folded once.
    const count = cityRows.length;
    const names = [];
    const namesFolded = [];
    const namesPadded = [];
    const cityCountry = new Int32Array(count);
    const cityRegion = new Int32Array(count);
    const cityRegionCode = [];
    const populationScore = new Float64Array(count);
    const latitudes = new Float64Array(count);
    const longitudes = new Float64Array(count);
    const placesOfCountry = new Map();
    for (let i = 0; i < count; i += 1) {
      const row = cityRows[i];
      const name = String(row[0]);
      const country = String(row[1]);
      const regionCode = row[2] === undefined || row[2] === null ? '' : String(row[2]);
      const folded = fold(name);
      names.push(name);
      namesFolded.push(folded);
      namesPadded.push(` ${folded}`);
      cityCountry[i] = countryId(country);
      cityRegionCode.push(regionCode);
      cityRegion[i] = regionId(country, regionCode);
      const people = Number(row[5]);
      populationScore[i] = POPULATION_WEIGHT * Math.log10((Number.isFinite(people) && people > 0 ? people : 0) + 1);
      latitudes[i] = Number(row[3]);
      longitudes[i] = Number(row[4]);
      let list = placesOfCountry.get(country);
      if (!list) placesOfCountry.set(country, (list = []));
      list.push(i);
    }

    // Scores of the search running now, kept between keystrokes so that a search
    // allocates no table of its own.
    const scores = new Float64Array(count);

    const labels = new Array(count);
    function cityItem(i) {
      const cc = countryCodes[cityCountry[i]];
      if (labels[i] === undefined) {
        labels[i] = placeLabel(names[i], regionNames[cityRegion[i]], countryNames[cityCountry[i]]);
      }
      return {
        kind: 'city',
        label: labels[i],
        short: shortName(names[i], cc, cityRegionCode[i]),
        lat: latitudes[i],
        lon: longitudes[i],
        cc,
        units: unitsOf(cc),
      };
    }

    function countryName(cc) {
      const id = countryIds.get(cc);
      return id === undefined ? cc : countryNames[id];
    }

    // ---- Postal data, added when a query needs it ----

    const postal = new Map();
    function setPostal(cc, data) {
      const country = String(cc || '').toUpperCase();
      const admins = data && Array.isArray(data.admins) ? data.admins.map(String) : [];
      const rows = data && Array.isArray(data.rows) ? data.rows : [];
      // The region code of an admin name, for the short name ("Austin, TX").
      const codeByName = new Map();
      const table = regionTable[country];
      if (table && typeof table === 'object') {
        for (const code of Object.keys(table)) {
          const folded = fold(table[code]);
          if (!codeByName.has(folded)) codeByName.set(folded, code);
        }
      }
      postal.set(country, {
        admins,
        adminCodes: admins.map((admin) => codeByName.get(fold(admin)) || ''),
        rows,
        codes: rows.map((row) => compactUpper(row[0])),
      });
    }

    function postalNeeds(query) {
      return postalNeedsOf(query, postal);
    }

    function postalItem(cc, data, index) {
      const [code, place, admin, lat, lon] = data.rows[index];
      // "Washington (Georgetown)" is shown as its place, "Washington".
      const placeName = String(place).split(' (')[0];
      const adminIndex = Number.isInteger(admin) && admin >= 0 && admin < data.admins.length ? admin : -1;
      const shown = [placeName];
      if (adminIndex >= 0 && data.admins[adminIndex]) shown.push(data.admins[adminIndex]);
      shown.push(countryName(cc));
      return {
        kind: 'postal',
        label: `${code} · ${shown.join(', ')}`,
        short: shortName(placeName, cc, adminIndex >= 0 ? data.adminCodes[adminIndex] : ''),
        lat: Number(lat),
        lon: Number(lon),
        cc,
        units: unitsOf(cc),
        code: String(code),
      };
    }

    function postalResults(q, limit) {
      if (q === '' || postal.size === 0) return [];
      const digits = /^\d/.test(q);
      const exact = [];
      const prefix = [];
      for (const cc of POSTAL_ORDER) {
        const data = postal.get(cc);
        if (!data) continue;
        if (digits !== DIGIT_POSTAL_COUNTRIES.includes(cc)) continue;
        let key;
        if (digits) key = q.slice(0, DIGIT_POSTAL_KEY);
        else if (cc === 'CA') key = q.slice(0, CA_POSTAL_KEY);
        else key = q.length > GB_INWARD + 1 ? q.slice(0, q.length - GB_INWARD) : q;
        let exactCount = 0;
        let prefixCount = 0;
        for (let i = 0; i < data.codes.length; i += 1) {
          const code = data.codes[i];
          if (code === key) {
            if (exactCount < limit) exact.push(postalItem(cc, data, i));
            exactCount += 1;
          } else if (key.length >= MIN_PREFIX_KEY && prefixCount < POSTAL_PREFIX_LIMIT && code.startsWith(key)) {
            prefix.push(postalItem(cc, data, i));
            prefixCount += 1;
          }
        }
      }
      return exact.concat(prefix);
    }

    // ---- Text search ----

    function uniqueItems(indices, limit) {
      const seen = new Set();
      const items = [];
      for (const i of indices) {
        if (items.length >= limit) break;
        const item = cityItem(i);
        if (seen.has(item.label)) continue;
        seen.add(item.label);
        items.push(item);
      }
      return items;
    }

    function wholeCountry(folded) {
      if (Object.prototype.hasOwnProperty.call(COUNTRY_ALIASES, folded)) return COUNTRY_ALIASES[folded];
      return countryByWhole.get(folded);
    }

    function textResults(folded, limit) {
      if (folded.length < MIN_TEXT_QUERY) return [];
      const whole = wholeCountry(folded);
      if (whole !== undefined) {
        return uniqueItems((placesOfCountry.get(whole) || []).slice(0, COUNTRY_GATHER_LIMIT), limit);
      }
      const tokens = folded.split(' ');
      const spacedTokens = tokens.map((token) => ` ${token}`);
      // What a token matches among regions and countries is the same for every place
      // there, so it is worked out once per token, not once per place.
      const regionHits = tokens.map((token, t) =>
        Uint8Array.from(regionPadded, (padded, id) => startsAWord(padded, spacedTokens[t]) || regionCodeFolded[id] === token)
      );
      const countryHits = tokens.map((token, t) =>
        Uint8Array.from(
          countryFolded,
          (whole, id) =>
            countryAliases[id].includes(token) ||
            token === whole ||
            (token.length >= MIN_COUNTRY_WORD && startsAWord(countryPadded[id], spacedTokens[t]))
        )
      );

      const found = [];
      for (let i = 0; i < count; i += 1) {
        let score = 0;
        let nameJoin = null;
        let kept = true;
        for (let t = 0; t < tokens.length; t += 1) {
          if (startsAWord(namesPadded[i], spacedTokens[t])) {
            score += t === 0 ? FIRST_NAME_TOKEN_SCORE : LATER_NAME_TOKEN_SCORE;
            nameJoin = nameJoin === null ? tokens[t] : `${nameJoin} ${tokens[t]}`;
          } else if (regionHits[t][cityRegion[i]]) {
            score += REGION_TOKEN_SCORE;
          } else if (countryHits[t][cityCountry[i]]) {
            score += COUNTRY_TOKEN_SCORE;
          } else {
            kept = false;
            break;
          }
        }
        if (!kept) continue;
        // No token of the name at all counts as a start of it.
        const join = nameJoin === null ? '' : nameJoin;
        if (join === namesFolded[i]) score += WHOLE_NAME_SCORE;
        else if (namesFolded[i].startsWith(join)) score += NAME_PREFIX_SCORE;
        scores[i] = score + populationScore[i];
        found.push(i);
      }
      // Highest score first; equal scores keep the data's order (largest place first).
      const before = (a, b) => scores[a] > scores[b] || (scores[a] === scores[b] && a < b);
      const items = uniqueItems(topRanked(found, limit, before), limit);
      if (items.length === limit || items.length === found.length) return items;
      // Some of the best shared a label: rank them all.
      found.sort((a, b) => scores[b] - scores[a] || a - b);
      return uniqueItems(found, limit);
    }

    function search(query, options) {
      const limit = countOf(options && typeof options === 'object' ? options.limit : undefined, DEFAULT_LIMIT);
      if (limit === 0) return [];
      const q = compactUpper(query);
      const postalHits = postalResults(q, limit);
      if (postalHits.length > 0 && /^\d/.test(q)) return postalHits.slice(0, limit);
      const text = postalHits.length >= limit ? [] : textResults(fold(query), limit - postalHits.length);
      return postalHits.concat(text).slice(0, limit);
    }

    // ---- Browsing ----

    function countries() {
      return countryList.filter(Array.isArray).map((entry) => [String(entry[0]), String(entry[1])]);
    }

    function regions(cc) {
      const table = regionTable[cc];
      if (!table || typeof table !== 'object') return [];
      return Object.keys(table)
        .map((code) => [code, String(table[code])])
        .sort((a, b) => compareNames(a[1], b[1]) || compareNames(a[0], b[0]));
    }

    function cities(cc, region, limit) {
      const most = countOf(limit, DEFAULT_CITY_LIMIT);
      const items = [];
      for (const i of placesOfCountry.get(cc) || []) {
        if (items.length >= most) break;
        if (region && cityRegionCode[i] !== region) continue;
        items.push(cityItem(i));
      }
      return items.sort((a, b) => compareNames(a.short, b.short));
    }

    return Object.freeze({
      fold,
      setPostal,
      postalNeeds,
      search,
      countries,
      regions,
      cities,
      units: unitsOf,
    });
  }

  // `fold`, `compareNames` and `placeLabel` also serve the tool that makes the place
  // data, so the data is sorted and kept free of duplicate labels by the page's rules.
  const LfPlaceSearch = Object.freeze({ create, fold, compareNames, placeLabel });

  if (root) root.LfPlaceSearch = LfPlaceSearch;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = LfPlaceSearch;
  }
})(typeof window !== 'undefined' ? window : undefined);
