"""build_endpoint: the chat-completions URL for every form of base, the merged request
headers without any Authorization header, and the failures the host receives."""
import copy

import pytest

from conftest import GONE, entry, module_entries, rebind


def attribution(fm):
    return list(fm.FREE_ATTRIBUTION_HEADERS.items())


@pytest.mark.parametrize("api_base", [None, "", 0, False])
def test_false_base_uses_the_relay(fm, api_base):
    assert fm.build_endpoint(api_base, None)[0] == fm.FREE_API_BASE + "/chat/completions"


@pytest.mark.parametrize("api_base, prefix", [
    ("h/v1", "h/v1"), ("h/v1//", "h/v1"), ("h/zen", "h/zen/v1"), ("h/V1", "h/V1/v1"),
    ("h/v10", "h/v10/v1"), ("h/v1/chat/completions", "h/v1/chat/completions/v1"), ("///", "/v1"),
    ("h/v1 ", "h/v1 /v1"), ("https://h.test/v1", "https://h.test/v1"),
])
def test_url_from_given_base(fm, api_base, prefix):
    del fm.FREE_API_BASE  # a true base never needs the module's own
    assert fm.build_endpoint(api_base, None)[0] == prefix + "/chat/completions"


def test_merge_order_and_overwrite(fm):
    headers = {"Authorization": "Bearer free-keyless-public-relay", "Accept": "text/event-stream",
               "X-Title": "Mine"}
    before = copy.deepcopy(headers)
    _, out = fm.build_endpoint("https://h.test/v1", headers)
    assert list(out.items()) == [("Accept", "text/event-stream"), ("X-Title", "Tarnwick"),
                                 ("HTTP-Referer", fm.FREE_ATTRIBUTION_HEADERS["HTTP-Referer"])]
    assert headers == before and list(headers) == list(before)
    again = fm.build_endpoint("https://h.test/v1", headers)[1]
    assert again == out and again is not out and out is not headers
    out["X-Title"] = "changed"
    assert fm.FREE_ATTRIBUTION_HEADERS["X-Title"] == "Tarnwick"


class DriftingName(str):
    """A header name whose hash changes on every call."""
    def __hash__(self):
        self.calls = getattr(self, "calls", 0) + 1
        return self.calls


@pytest.mark.parametrize("headers, kept", [
    (None, []), ({}, []), ([], []), ("", []),
    ({"authorization": "a", "x-title": "mine", "AUTHORIZATION": "b", "AuThOrIzAtIoN": "c",
      b"authorization": "d", b"AUTHORIZATION": "e", "Proxy-Authorization": "f",
      "Authorization ": "g", "Content-Type": "h"},
     [("x-title", "mine"), ("Proxy-Authorization", "f"), ("Authorization ", "g"),
      ("Content-Type", "h")]),
    ([("Accept", "a"), ("Authorization", "b"), ("Accept", "c")], [("Accept", "c")]),
    ([(DriftingName("Authorization"), "Bearer k")], []),
    ({DriftingName("authorization"): "Bearer k"}, []),
])
def test_authorization_dropped_in_any_letter_case_or_form(fm, headers, kept):
    before = repr(headers)
    result = fm.build_endpoint(None, headers)
    assert type(result) is tuple and len(result) == 2 and type(result[1]) is dict
    assert list(result[1].items()) == kept + attribution(fm)
    assert repr(headers) == before


class HeaderName:
    """A host's own header-name class: hashes and compares like the str it wraps."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return self.text == other


def test_authorization_removed_in_every_form_a_pop_would_remove(fm):
    name = HeaderName("Authorization")
    _, headers = fm.build_endpoint(None, {name: "Bearer x", "Accept": "a"})
    assert list(headers) == ["Accept", "HTTP-Referer", "X-Title"]
    _, headers = fm.build_endpoint(None, {b"AUTHORIZATION": "x", "authorization": "y",
                                          HeaderName("Accept"): "a"})
    assert [getattr(k, "text", k) for k in headers] == ["Accept", "HTTP-Referer", "X-Title"]


def test_rebound_constants_take_effect(fm):
    fm.FREE_API_BASE = "https://relay.test/api/"
    fm.FREE_ATTRIBUTION_HEADERS = {"X-Title": "Other", "Authorization": "t", "authorization": "u"}
    url, out = fm.build_endpoint("", {"Accept": "a"})
    assert url == "https://relay.test/api/v1/chat/completions"
    assert list(out.items()) == [("Accept", "a"), ("X-Title", "Other")]
    fm.FREE_ATTRIBUTION_HEADERS = {}
    assert fm.build_endpoint(None, None)[1] == {}


@pytest.mark.parametrize("api_base, headers, setup, exc, line", [
    (5, None, {}, AttributeError, "base"),
    (None, None, {"FREE_API_BASE": GONE}, NameError, "base"),
    ("https://h.test/v1", "abc", {}, ValueError, "headers"),
    ("https://h.test/v1", [("a", "b", "c")], {}, ValueError, "headers"),
    ("https://h.test/v1", None, {"FREE_ATTRIBUTION_HEADERS": GONE}, NameError, "attribution"),
])
def test_failures(fm, api_base, headers, setup, exc, line):
    rebind(fm, setup)
    with pytest.raises(exc) as info:
        fm.build_endpoint(api_base, headers)
    if exc is NameError:
        assert str(info.value) == f"name '{next(iter(setup))}' is not defined"
    assert module_entries(info.value) == [entry("build_endpoint", line)]
