"""A plain Python process that serves until it is killed: no signal handler of its own.

What a worker loop, a script or a job run by a container platform or systemd
is: SIGTERM has its default action. argv: the port.
"""
import sys
from wsgiref.simple_server import WSGIRequestHandler, make_server

from wsgi_app import application


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


make_server("127.0.0.1", int(sys.argv[1]), application, handler_class=_Quiet).serve_forever()
