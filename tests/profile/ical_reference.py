"""The reference reading of calendar files for the differential test of the calendar
parser: python3-icalendar's view of each file, reduced to what the parser keeps.

Argument: a JSON file holding an array of calendar texts. Output: a JSON array with, for
each text, the array of its events in file order, each {"title", "start", "end"}:
- "title": the SUMMARY text as the library unescapes it, or null;
- "start", "end": "YYYY-MM-DD" for a date, "YYYY-MM-DDTHH:MM:SSZ" for a date-time that
  names a moment (in UTC, or in a zone the library resolves, as that moment in UTC),
  "local" for a floating date-time (no zone, or a zone the library does not know), or
  null when absent. A zone the file defines is worked out by the library (its rules'
  changes) and read by zoneinfo with fold=0 (the offset before a change for a time it
  skips, the first occurrence of a time it repeats).
A file the library refuses (it raises on a zone definition it cannot read: an offset
that is not one, a definition without its offsets) gives no events.
The differences the parser makes on purpose are applied by the test, not here.
"""
import datetime
import io
import json
import struct
import sys
import zoneinfo

import icalendar
from icalendar.timezone_cache import _timezone_cache

EPOCH = datetime.datetime(1970, 1, 1)


def tzif(times, offsets):
    """A zone file (TZif version 2, no closing rule) with these changes: the moments in
    Unix seconds, each with the offset in seconds it changes to."""
    kinds = list(dict.fromkeys(offsets))
    types = b"".join(struct.pack(">lBB", offset, 0, 0) for offset in kinds) + b"Z\0"

    def header(count):
        return b"TZif2" + bytes(15) + struct.pack(">6l", 0, 0, 0, count, len(kinds), 2)

    first = header(0) + types
    second = (header(len(times)) + b"".join(struct.pack(">q", t) for t in times)
              + bytes(kinds.index(offset) for offset in offsets) + types)
    return first + second + b"\n\n"


def defined_zone(tzinfo):
    """The zone a file's VTIMEZONE made, as zoneinfo reads its changes; None for any other
    zone."""
    cached = _timezone_cache.get(getattr(tzinfo, "zone", None))
    if cached is None or not isinstance(tzinfo, type(cached)):
        return None
    changes = sorted(
        (int((moment - EPOCH).total_seconds()), int(info[0].total_seconds()))
        for moment, info in zip(cached._utc_transition_times, cached._transition_info))
    data = tzif([moment for moment, _ in changes], [offset for _, offset in changes])
    return zoneinfo.ZoneInfo.from_file(io.BytesIO(data))


def when(prop):
    if prop is None:
        return None
    value = prop.dt
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return "local"
        # A zone the file defines is read by zoneinfo over the changes the library worked
        # out, with fold=0: pytz's reading looks only a day either side and misreads
        # changes that lie closer.
        zone = defined_zone(value.tzinfo)
        if zone is not None:
            value = value.replace(tzinfo=None).replace(tzinfo=zone, fold=0)
        return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return value.strftime("%Y-%m-%d")


def events_of(text):
    try:
        calendar = icalendar.Calendar.from_ical(text)
    except (ValueError, KeyError, IndexError):
        return []
    events = []
    for event in calendar.walk("VEVENT"):
        summary = event.get("SUMMARY")
        events.append({
            "title": None if summary is None else str(summary),
            "start": when(event.get("DTSTART")),
            "end": when(event.get("DTEND")),
        })
    return events


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        texts = json.load(source)
    json.dump([events_of(text) for text in texts], sys.stdout)


main()
