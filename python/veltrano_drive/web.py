"""A browser's part for the technician's page, in plain HTTP: a client that
keeps the session's cookie and the page's token, as the page's own script
does."""
import http.client
import json
import re
import ssl
import urllib.parse


class PageClient:
    """One visitor of the page at 127.0.0.1:port (or another host)."""

    def __init__(self, port, host="127.0.0.1", tls=False, host_header=None, source=None):
        """source: the address to send from (127.0.0.2: another sender)."""
        self.port, self.host, self.tls = port, host, tls
        self.source = (source, 0) if source else None
        self.host_header = host_header or f"localhost:{port}"
        self.cookie = None
        self.token = None

    def request(self, method, path, fields=None, token=None, headers=None):
        """(status, headers as a dict of lower-case names, body as bytes)."""
        if self.tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            connection = http.client.HTTPSConnection(self.host, self.port, timeout=30,
                                                     context=context,
                                                     source_address=self.source)
        else:
            connection = http.client.HTTPConnection(self.host, self.port, timeout=30,
                                                    source_address=self.source)
        sent = {"Host": self.host_header, **(headers or {})}
        if self.cookie:
            sent["Cookie"] = f"veltrano-session={self.cookie}"
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            sent["Content-Type"] = "application/x-www-form-urlencoded"
        if token or (method == "POST" and self.token and token is None):
            sent["X-Veltrano-Token"] = token or self.token
        try:
            connection.request(method, path, body=body, headers=sent)
            answer = connection.getresponse()
            data = answer.read()
            got = {name.lower(): value for name, value in answer.getheaders()}
        finally:
            connection.close()
        if "set-cookie" in got:
            self.cookie = re.match(r"veltrano-session=([0-9a-f]+)", got["set-cookie"]).group(1)
        return answer.status, got, data

    def open_page(self):
        """The page, its token kept."""
        status, headers, body = self.request("GET", "/")
        found = re.search(rb'name="veltrano-token" content="([0-9a-f]+)"', body)
        self.token = found.group(1).decode() if found else None
        return status, headers, body

    def log_in(self, password):
        return self.request("POST", "/login", {"password": password})

    def state(self, after=0):
        status, _, body = self.request("GET", f"/state?after={after}")
        return json.loads(body) if status == 200 else None

    def cue(self, text, token=None):
        status, _, body = self.request("POST", "/cue", {"text": text}, token=token)
        return status, body
