"""The reference reading of calendar files for the differential test of the calendar
parser: python3-icalendar's view of each file, reduced to what the parser keeps.

Argument: a JSON file holding an array of calendar texts. Output: a JSON array with, for
each text, the array of its events in file order, each {"title", "start", "end"}:
- "title": the SUMMARY text as the library unescapes it, or null;
- "start", "end": "YYYY-MM-DD" for a date, "YYYY-MM-DDTHH:MM:SSZ" for a date-time that
  names a moment (in UTC, or in a zone the library resolves, as that moment in UTC),
  "local" for a floating date-time (no zone, or a zone the library does not know), or
  null when absent.
A file the library refuses (it raises on a zone definition it cannot read: an offset
that is not one, a definition without its offsets) gives no events.
The differences the parser makes on purpose are applied by the test, not here.
"""
import datetime
import json
import sys

import icalendar


def when(prop):
    if prop is None:
        return None
    value = prop.dt
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return "local"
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
