"""The reference reading of the zone database for the differential test of the calendar's
zoned times: Python's zoneinfo over the same zone files.

Argument: the file to write. For every name of the database it writes lines
"NAME YYYYMMDDTHHMMSS YYYY-MM-DDTHH:MM:SSZ": a wall-clock time of that zone and the
moment zoneinfo gives it with fold=0. That is the offset before the change for a time a
change skips, and the first occurrence of a time a change repeats, which is the calendar
format's reading too. The times: noon on the 15th of January and of July of every year
from 1970 to 2060, and around every change of offset in those years the second before
the skipped or repeated hour, its first second, its middle, its last second and the first
second after.
"""
import datetime
import os
import sys
import zoneinfo

ROOT = "/usr/share/zoneinfo"
FIRST_YEAR = 1970
LAST_YEAR = 2060
UTC = datetime.timezone.utc
# Offsets are sampled two weeks apart (a week doubles the reference's time and adds four
# changes of the whole database); the change between two samples of different offsets is
# then found to the second.
STEP = 14 * 86400


def offset(zone, moment):
    return datetime.datetime.fromtimestamp(moment, zone).utcoffset()


def changes(zone):
    start = int(datetime.datetime(FIRST_YEAR, 1, 1, tzinfo=UTC).timestamp())
    end = int(datetime.datetime(LAST_YEAR + 1, 1, 1, tzinfo=UTC).timestamp())
    before = offset(zone, start)
    moment = start
    while moment < end:
        nxt = min(moment + STEP, end)
        after = offset(zone, nxt)
        if after != before:
            low, high = moment, nxt  # offset(low) == before, offset(high) != before
            while high - low > 1:
                middle = (low + high) // 2
                if offset(zone, middle) == before:
                    low = middle
                else:
                    high = middle
            yield high, before, offset(zone, high)
        moment, before = nxt, after


def wall(moment, offset_seconds):
    return datetime.datetime.fromtimestamp(moment, UTC).replace(tzinfo=None) + offset_seconds


def reading(zone, local):
    moment = local.replace(tzinfo=zone, fold=0).astimezone(UTC)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    second = datetime.timedelta(seconds=1)
    with open(sys.argv[1], "w", encoding="ascii") as out:
        # zoneinfo may list names of a Python package's own copy of the database too;
        # only the computer's zone files are compared.
        for name in sorted(zoneinfo.available_timezones()):
            if not os.path.isfile(os.path.join(ROOT, name)):
                continue
            zone = zoneinfo.ZoneInfo(name)
            times = []
            for year in range(FIRST_YEAR, LAST_YEAR + 1):
                times.append(datetime.datetime(year, 1, 15, 12))
                times.append(datetime.datetime(year, 7, 15, 12))
            for moment, before, after in changes(zone):
                # A gap skips [change + before, change + after); a repeat repeats
                # [change + after, change + before).
                low, high = sorted((wall(moment, before), wall(moment, after)))
                times += [low - second, low, low + (high - low) // 2, high - second, high]
            for local in times:
                out.write(f"{name} {local.strftime('%Y%m%dT%H%M%S')} {reading(zone, local)}\n")


main()
