"""build_endpoint: the chat-completions URL for every form of base, the merged request
headers without any Authorization header, and the failures the host receives."""
import copy

import pytest

from conftest import module_entries

ENDPOINT = "routes.free_models.build_endpoint"


def attribution(fm):
    return list(fm.FREE_ATTRIBUTION_HEADERS.items())


@pytest.mark.parametrize("api_base", [None, "", 0, False])
def test_false_base_uses_the_relay(fm, api_base):
    url, _ = fm.build_endpoint(api_base, None)
    assert url == fm.FREE_API_BASE + "/chat/completions"
    assert url.startswith("https://") and url.endswith("/zen/v1/chat/completions")


@pytest.mark.parametrize("api_base, url", [
    ("https://h.test/v1", "https://h.test/v1/chat/completions"),
    ("https://h.test/v1/", "https://h.test/v1/chat/completions"),
    ("https://h.test/v1//", "https://h.test/v1/chat/completions"),
    ("https://h.test/zen", "https://h.test/zen/v1/chat/completions"),
    ("https://h.test/V1", "https://h.test/V1/v1/chat/completions"),
    ("https://h.test/v10", "https://h.test/v10/v1/chat/completions"),
    ("https://h.test/v1/chat/completions",
     "https://h.test/v1/chat/completions/v1/chat/completions"),
    ("/", "/v1/chat/completions"),
    ("///", "/v1/chat/completions"),
    ("  https://h.test/v1", "  https://h.test/v1/chat/completions"),
    ("https://h.test/v1 ", "https://h.test/v1 /v1/chat/completions"),
    ("https://h.test/v1?k=1", "https://h.test/v1?k=1/v1/chat/completions"),
])
def test_url_from_given_base(fm, api_base, url):
    del fm.FREE_API_BASE  # a true base never needs the module's own
    assert fm.build_endpoint(api_base, None)[0] == url


@pytest.mark.parametrize("headers", [None, {}, [], ""])
def test_no_caller_headers(fm, headers):
    result = fm.build_endpoint(None, headers)
    assert type(result) is tuple and len(result) == 2
    assert type(result[1]) is dict and list(result[1].items()) == attribution(fm)
    assert list(result[1]) == ["HTTP-Referer", "X-Title"]
    assert result[1]["X-Title"] == "Tarnwick" and result[1]["HTTP-Referer"].startswith("https://")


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


def test_authorization_removed_in_any_letter_case(fm):
    headers = {"authorization": "a", "x-title": "mine", "AUTHORIZATION": "b",
               "AuThOrIzAtIoN": "c", b"authorization": "d", b"AUTHORIZATION": "e",
               "Proxy-Authorization": "f", "Authorization ": "g", "Content-Type": "h"}
    before = dict(headers)
    _, out = fm.build_endpoint(None, headers)
    assert list(out.items()) == [("x-title", "mine"), ("Proxy-Authorization", "f"),
                                 ("Authorization ", "g"), ("Content-Type", "h")] + attribution(fm)
    assert headers == before


def test_list_of_pairs_accepted(fm):
    pairs = [("Accept", "a"), ("Authorization", "b"), ("Accept", "c")]
    _, out = fm.build_endpoint(None, pairs)
    assert list(out.items()) == [("Accept", "c")] + attribution(fm)
    assert pairs == [("Accept", "a"), ("Authorization", "b"), ("Accept", "c")]


def test_rebound_constants_take_effect(fm):
    fm.FREE_API_BASE = "https://relay.test/api/"
    fm.FREE_ATTRIBUTION_HEADERS = {"X-Title": "Other", "Authorization": "t", "authorization": "u"}
    url, out = fm.build_endpoint("", {"Accept": "a"})
    assert url == "https://relay.test/api/v1/chat/completions"
    assert list(out.items()) == [("Accept", "a"), ("X-Title", "Other")]
    fm.FREE_ATTRIBUTION_HEADERS = {}
    assert fm.build_endpoint(None, None)[1] == {}


@pytest.mark.parametrize("api_base, headers, missing, exc, line", [
    (5, None, None, AttributeError, 182),
    (b"https://h.test/v1", None, None, TypeError, 182),
    (None, None, "FREE_API_BASE", NameError, 182),
    ("https://h.test/v1", "abc", None, ValueError, 187),
    ("https://h.test/v1", 5, None, TypeError, 187),
    ("https://h.test/v1", [("a", "b", "c")], None, ValueError, 187),
    ("https://h.test/v1", None, "FREE_ATTRIBUTION_HEADERS", NameError, 188),
])
def test_failures(fm, api_base, headers, missing, exc, line):
    if missing:
        delattr(fm, missing)
    with pytest.raises(exc) as info:
        fm.build_endpoint(api_base, headers)
    if missing:
        assert str(info.value) == f"name '{missing}' is not defined"
    assert module_entries(info.value) == [(ENDPOINT, line)]
