"""The smallest stand-in: it exists to exercise the shared base from the C++ harness.

GET /hello answers {"hello":"world"}; POST /echo answers with the JSON body it was
sent, byte for byte, after checking that it is JSON.
"""

import sys

from .server import Request, Response, StandinApp, json_response, main

app = StandinApp("echo")


@app.route("GET", "/hello")
def hello(request: Request) -> Response:
    return json_response({"hello": "world"})


@app.route("POST", "/echo")
def echo(request: Request) -> Response:
    request.json()  # refuses a body that is not JSON with 400
    return Response(200, [("Content-Type", "application/json")], request.body)


if __name__ == "__main__":
    sys.exit(main(app))
