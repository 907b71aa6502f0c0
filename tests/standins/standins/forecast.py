"""Stand-in of the public forecast service, for the weather service's tests.

``GET /v1/forecast`` answers a 7-day forecast in the service's JSON shape, built around
the current time (UTC): the current conditions at this quarter hour, an hourly list
from today's midnight and a daily list from today. Values are fixed so tests can
expect them: current 21.5 degrees, code 2, day; every hour 10.5 + (i mod 10), codes
cycling 0, 3, 61, 95, is_day from 06:00 to 17:00; daily highs 24.5, lows -0.5, code 63.

Run it over HTTPS with the shared ``--tls-cert``/``--tls-key`` options (certificates
from ``standins.test_ca``). Faults of the shared base script status codes, raw or
oversized bodies, delays and redirects (a status with a ``Location`` header). The
forecast itself is shaped by ``POST /__control/forecast`` with any of:

* ``hourly_offset_hours`` (int): the first hourly item this many hours from the current
  hour (default: today's midnight); ``hourly_count`` (int, default 168);
* ``daily_count`` (int, default 7);
* ``patch`` (object): merged into the forecast last, member by member (objects merged,
  anything else replaced), e.g. {"current": {"temperature_2m": 151}};
* ``raw_body`` (string): answered as the whole body instead, with status 200.

``POST /__control/reset`` also restores the default forecast.
"""

from __future__ import annotations

import datetime
import sys
from typing import Any

from .server import HttpError, Request, Response, StandinApp, json_response, main

app = StandinApp("forecast")

_SHAPE_KEYS = {"hourly_offset_hours", "hourly_count", "daily_count", "patch", "raw_body"}
_shape: dict[str, Any] = {}


@app.on_reset
def _reset_shape() -> None:
    _shape.clear()


def _stamp(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M")


def _merge(target: dict[str, Any], patch: dict[str, Any]) -> None:
    for name, value in patch.items():
        if isinstance(value, dict) and isinstance(target.get(name), dict):
            _merge(target[name], value)
        else:
            target[name] = value


def build_forecast(now: datetime.datetime, shape: dict[str, Any]) -> dict[str, Any]:
    current = now.replace(minute=now.minute - now.minute % 15, second=0, microsecond=0)
    hour = now.replace(minute=0, second=0, microsecond=0)
    if "hourly_offset_hours" in shape:
        first = hour + datetime.timedelta(hours=shape["hourly_offset_hours"])
    else:
        first = hour.replace(hour=0)
    hours = [first + datetime.timedelta(hours=i) for i in range(shape.get("hourly_count", 168))]
    days = [hour.date() + datetime.timedelta(days=i) for i in range(shape.get("daily_count", 7))]
    codes = [0, 3, 61, 95]
    forecast: dict[str, Any] = {
        "latitude": 52.52,
        "longitude": 13.41,
        "timezone": "GMT",
        "current": {"time": _stamp(current), "interval": 900, "temperature_2m": 21.5, "weather_code": 2, "is_day": 1},
        "hourly": {
            "time": [_stamp(h) for h in hours],
            "temperature_2m": [10.5 + (i % 10) for i in range(len(hours))],
            "weather_code": [codes[i % len(codes)] for i in range(len(hours))],
            "is_day": [1 if 6 <= h.hour < 18 else 0 for h in hours],
        },
        "daily": {
            "time": [d.isoformat() for d in days],
            "weather_code": [63 for _ in days],
            "temperature_2m_max": [24.5 for _ in days],
            "temperature_2m_min": [-0.5 for _ in days],
        },
    }
    if "patch" in shape:
        _merge(forecast, shape["patch"])
    return forecast


@app.route("GET", "/v1/forecast")
def forecast(request: Request) -> Response:
    with app.lock:
        shape = dict(_shape)
    if "raw_body" in shape:
        return Response(200, [("Content-Type", "application/json")], shape["raw_body"])
    return json_response(build_forecast(datetime.datetime.now(datetime.timezone.utc), shape))


@app.control_route("POST", "forecast")
def shape_forecast(request: Request) -> Response:
    value = request.json()
    if not isinstance(value, dict) or set(value) - _SHAPE_KEYS:
        raise HttpError(400, f"forecast shape members are {sorted(_SHAPE_KEYS)}")
    for name in ("hourly_offset_hours", "hourly_count", "daily_count"):
        if name in value and type(value[name]) is not int:
            raise HttpError(400, f"{name} must be an integer")
    if "patch" in value and not isinstance(value["patch"], dict):
        raise HttpError(400, "patch must be an object")
    if "raw_body" in value and not isinstance(value["raw_body"], str):
        raise HttpError(400, "raw_body must be a string")
    with app.lock:
        _shape.clear()
        _shape.update(value)
    return json_response({"ok": True})


if __name__ == "__main__":
    sys.exit(main(app))
