"""The upload page in headless Chromium against the real binary: names read from books, uploads
that land byte for byte, progress, refusals, an unreachable server, the token prompt, and uploads
that go on by themselves after the connection broke off or the page was reloaded."""
import json
import os
import shutil
import unicodedata
from pathlib import Path

import pytest
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import books
from browser import Browser
from harness import BASE_URL, PORT, request, wait_for
from mock_kavita import SCAN, MockKavita
from page_relay import PageRelay

pytestmark = pytest.mark.once

RELAY_PORT = 3100
TOKEN = "page-test-token-7f3a91c2"

ROWS = """return [...document.querySelectorAll("#queue > li")].map((li) => ({
  file: li.querySelector(".file").textContent,
  state: li.dataset.state,
  kind: li.querySelector("select").value,
  series: li.querySelectorAll("input")[0].value,
  volume: li.querySelectorAll("input")[1].value,
  path: li.querySelector(".path").textContent,
  problem: li.querySelector(".problem").textContent,
  status: li.querySelector(".status").textContent,
  progress: li.querySelector(".progress-text").textContent,
  percent: li.querySelector("progress").value,
  buttons: [...li.querySelectorAll(".buttons button")].filter((b) => !b.hidden).map((b) => b.textContent),
}));"""


@pytest.fixture(scope="module")
def browser():
    instance = Browser()
    yield instance
    instance.close()


class Page:
    def __init__(self, browser, daemon, files):
        self.browser = browser
        self.driver = browser.driver
        self.daemon = daemon
        self.files = files

    def open(self, url=BASE_URL + "/", fresh=True):
        if fresh:
            self.driver.get(url.split("#")[0])
            self.browser.run("localStorage.clear()")
        # From a blank page, so that an address differing only in its #fragment loads anew.
        self.driver.get("about:blank")
        self.driver.get(url)
        self.browser.wait(lambda: self.browser.run("return document.readyState") == "complete")

    def book(self, name, data):
        path = self.files / name
        path.write_bytes(data)
        return path

    def add(self, *paths):
        self.driver.find_element(By.ID, "picker").send_keys("\n".join(str(p) for p in paths))

    def rows(self):
        return self.browser.run(ROWS)

    def row(self, file):
        return next(row for row in self.rows() if row["file"] == file)

    def row_element(self, file):
        for element in self.driver.find_elements(By.CSS_SELECTOR, "#queue > li"):
            if element.find_element(By.CLASS_NAME, "file").text == file:
                return element
        raise LookupError(file)

    def wait_rows(self, predicate, timeout=30):
        return self.browser.wait(lambda: predicate(self.rows()), timeout, f"rows never got there: {self.rows()}")

    def wait_state(self, file, *states, timeout=30):
        self.wait_rows(lambda rows: any(r["file"] == file and r["state"] in states for r in rows), timeout)
        return self.row(file)

    def retype(self, file, field, text):
        box = self.row_element(file).find_elements(By.TAG_NAME, "input")[["series", "volume"].index(field)]
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        if text:
            box.send_keys(text)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def button(self, file, label):
        return self.row_element(file).find_element(By.XPATH, f".//button[text()='{label}']")

    def stored(self, kind_dir, series, volume, extension):
        return (self.daemon.root / kind_dir / series / volume / f"{volume}.{extension}").read_bytes()

    def start_server(self, settings="", env=None):
        self.daemon.start(dotenv=f"ROOT_DIRECTORY={self.daemon.root}\nUPLOAD_PAGE=on\n{settings}", env=env)

    def restart_server(self, settings="", env=None):
        self.daemon.stop()
        self.start_server(settings, env)

    def leave(self):
        """To a blank page; leaving mid-upload asks first, and the answer is yes."""
        self.driver.get("about:blank")
        try:
            self.driver.switch_to.alert.accept()
        except NoAlertPresentException:
            pass

    def unfinished_uploads(self):
        folder = self.daemon.root / ".uploads"
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


@pytest.fixture
def page(browser, daemon, tmp_path):
    files = tmp_path / "books"
    files.mkdir()
    browser.console()
    page = Page(browser, daemon, files)
    page.start_server()
    yield page
    page.leave()


def problems_logged(browser, answered=(), cut=False):
    """Console errors, warnings and policy reports; the browser also reports every answer of 400 or
    more as a failed load, which is expected for the statuses given, and a request on a connection
    that was cut."""
    expected = tuple(f"the server responded with a status of {status}" for status in answered)
    if cut:
        expected += ("Failed to load resource: net::ERR_",)
    return [entry for entry in browser.console()
            if (entry["level"] in ("SEVERE", "WARNING") or "Content Security Policy" in entry["message"])
            and not (entry["source"] == "network" and any(text in entry["message"] for text in expected))]


def test_loads_clean_and_is_usable_narrow_dark_and_by_keyboard(page, browser):
    page.open()
    page.driver.set_window_size(360, 800)
    page.add(page.book("a-rather-long-file-name-without-any-spaces-in-it-at-all v01.epub", b"not a zip"),
             page.book("notes.txt", b"text"))
    page.wait_rows(lambda rows: rows and rows[0]["state"] == "ready")
    assert page.driver.find_element(By.ID, "rejected").text == \
        "notes.txt — .txt files are not stored; only .epub, .cbz and .pdf; not sent."
    assert browser.run("return document.documentElement.scrollWidth <= window.innerWidth")

    # Every control has a label, and keyboard focus is drawn.
    assert browser.run("""return [...document.querySelectorAll("input:not([type=file]):not([hidden]), select")]
        .every((control) => control.labels.length > 0)""")
    page.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
    assert browser.run("return document.activeElement.id") == "choose"
    assert browser.run("return getComputedStyle(document.activeElement).outlineStyle") == "solid"
    assert browser.run("return document.getElementById('announcer').getAttribute('aria-live')") == "polite"
    remove = page.button(page.rows()[0]["file"], "Remove")
    remove.send_keys(Keys.ENTER)
    assert page.rows() == []
    assert browser.run("return document.activeElement.id") == "choose", "focus is not lost with the row"

    backgrounds = {}
    for scheme in ("light", "dark"):
        page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        backgrounds[scheme] = browser.run("return getComputedStyle(document.body).backgroundColor")
    assert backgrounds == {"light": "rgb(247, 247, 245)", "dark": "rgb(21, 23, 27)"}
    page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    page.driver.set_window_size(900, 1000)
    assert problems_logged(browser) == []


def test_names_come_from_the_books_and_uploads_land_byte_identical(page, browser):
    page.open()
    nfd_series = unicodedata.normalize("NFD", "Ōoku")
    sent = {
        "download (1).epub": books.epub("Second Steps", collection="The Long Road", position="02"),
        "calibre-export.epub": books.epub("Third", calibre_series="Calibre Saga", calibre_index="3.0"),
        "scan.cbz": books.cbz(series=nfd_series, volume="-1", number="07"),
        "Saga - Volume 04.PDF": b"%PDF-1.7 pretend",
        "Broken v05.epub": b"this is no zip archive",
    }
    page.add(*(page.book(name, data) for name, data in sent.items()))
    page.wait_rows(lambda rows: len(rows) == 5 and all(r["state"] == "ready" for r in rows))
    names = {row["file"]: (row["kind"], row["series"], row["volume"], row["path"]) for row in page.rows()}
    assert names == {
        "download (1).epub": ("Novel", "The Long Road", "Vol 2", "Path: The Long Road/Vol 2/Vol 2.epub"),
        "calibre-export.epub": ("Novel", "Calibre Saga", "Vol 3", "Path: Calibre Saga/Vol 3/Vol 3.epub"),
        "scan.cbz": ("Manga", "Ōoku", "Vol 7", "Path: Ōoku/Vol 7/Vol 7.cbz"),
        "Saga - Volume 04.PDF": ("Novel", "Saga", "Vol 4", "Path: Saga/Vol 4/Vol 4.pdf"),
        "Broken v05.epub": ("Novel", "Broken", "Vol 5", "Path: Broken/Vol 5/Vol 5.epub"),
    }
    assert page.row("Broken v05.epub")["problem"] == "Names taken from the file name: not a ZIP archive."

    kind = page.row_element("Saga - Volume 04.PDF").find_element(By.TAG_NAME, "select")
    kind.send_keys("Hentai")
    page.retype("calibre-export.epub", "volume", "Vol 3 & more")
    assert page.row("calibre-export.epub")["path"] == "Path: Calibre Saga/Vol 3 & more/Vol 3 & more.epub"

    page.click("upload")
    page.wait_rows(lambda rows: all(r["state"] == "stored" for r in rows))
    assert page.stored("novels", "The Long Road", "Vol 2", "epub") == sent["download (1).epub"]
    assert page.stored("novels", "Calibre Saga", "Vol 3 & more", "epub") == sent["calibre-export.epub"]
    assert page.stored("manga", "Ōoku", "Vol 7", "cbz") == sent["scan.cbz"]
    assert page.stored("hentai", "Saga", "Vol 4", "pdf") == sent["Saga - Volume 04.PDF"]
    assert page.stored("novels", "Broken", "Vol 5", "epub") == sent["Broken v05.epub"]
    assert not (page.daemon.root / "manga" / nfd_series).exists()
    assert browser.run("return document.getElementById('announcer').textContent").endswith(": stored")

    # The kind chosen for .pdf is remembered for the next one.
    page.open(fresh=False)
    page.add(page.book("Other 2.pdf", b"%PDF"))
    assert page.wait_state("Other 2.pdf", "ready")["kind"] == "Hentai"
    assert problems_logged(browser) == []


def test_refusals_before_sending_and_the_servers_own_text(page, browser):
    page.open()
    page.add(page.book("Saga v01.epub", b"book"))
    page.wait_state("Saga v01.epub", "ready")
    for series, problem in ((".", 'Series "." is not a folder name.'),
                            ("a/b", 'Series must not hold "/".'),
                            ("", "Series must not be empty.")):
        page.retype("Saga v01.epub", "series", series)
        assert page.row("Saga v01.epub")["problem"] == problem
        assert not page.driver.find_element(By.ID, "upload").is_enabled()

    # A file where the series folder should be: the server cannot make the folder, and says so.
    blocker = page.daemon.root / "novels" / "Blocked"
    blocker.parent.mkdir(parents=True)
    blocker.write_bytes(b"")
    page.retype("Saga v01.epub", "series", "Blocked")
    page.click("upload")
    row = page.wait_state("Saga v01.epub", "refused")
    assert row["status"] == "Refused by the server: Unable to Create Path"
    assert row["buttons"] == ["Retry", "Remove"]
    blocker.unlink()
    page.button("Saga v01.epub", "Retry").click()
    page.wait_state("Saga v01.epub", "stored")
    assert page.stored("novels", "Blocked", "Vol 1", "epub") == b"book"
    assert problems_logged(browser, answered=[500]) == []


def test_unreachable_server_is_told_and_retry_sends_again(page):
    page.open()
    page.daemon.stop()
    page.add(page.book("Saga v02.cbz", b"pages"))
    page.wait_state("Saga v02.cbz", "ready")
    page.click("upload")
    row = page.wait_state("Saga v02.cbz", "failed")
    assert row["status"] == "Not sent: the server could not be reached or the connection broke off"
    assert row["buttons"] == ["Retry", "Remove"]
    page.start_server()
    page.button("Saga v02.cbz", "Retry").click()
    page.wait_state("Saga v02.cbz", "stored")
    assert page.stored("manga", "Saga", "Vol 2", "cbz") == b"pages"


def test_progress_two_at_a_time_cancel_and_start_at_once(page, browser, tmp_path):
    big = {name: books.epub(name, filler=os.urandom(size)) for name, size in
           (("First v01.epub", 12_000_000), ("Second v02.epub", 12_000_000), ("Third v03.epub", 1_000_000))}
    with PageRelay(RELAY_PORT, PORT, bytes_per_second=2_000_000) as relay:
        page.open(relay.url + "/")
        page.click("at-once")
        page.add(page.book("Done v09.cbz", books.cbz(series="Done", number="9")))
        page.wait_state("Done v09.cbz", "stored")

        page.add(*(page.book(name, data) for name, data in big.items()))
        page.wait_rows(lambda rows: [r["state"] for r in rows[1:]] == ["sending", "sending", "waiting"])
        page.wait_rows(lambda rows: "/s" in rows[1]["progress"] and "left" in rows[1]["progress"]
                       and rows[1]["percent"] < 100)
        first = page.row("First v01.epub")
        assert 0 < first["percent"] < 100 and first["progress"].startswith(f"{first['percent']} %")
        assert page.row("Third v03.epub")["status"] == "Waiting for its turn"
        shot = tmp_path / "upload-page.png"
        page.driver.set_window_size(900, 1450)
        page.driver.save_screenshot(str(shot))
        page.driver.set_window_size(900, 1000)
        assert shot.read_bytes().startswith(b"\x89PNG")
        if os.environ.get("BOOKDROP_PAGE_SCREENSHOT"):
            shutil.copyfile(shot, os.environ["BOOKDROP_PAGE_SCREENSHOT"])

        page.button("Second v02.epub", "Cancel").click()
        assert page.wait_state("Second v02.epub", "cancelled")["buttons"] == ["Retry", "Remove"]
        page.wait_rows(lambda rows: [r["state"] for r in rows] == ["stored", "stored", "cancelled", "stored"], 60)
        page.open(relay.url + "/", fresh=False)
        assert page.driver.find_element(By.ID, "at-once").is_selected()
    assert page.stored("novels", "First", "Vol 1", "epub") == big["First v01.epub"]
    assert page.stored("novels", "Third", "Vol 3", "epub") == big["Third v03.epub"]
    assert not (page.daemon.root / "novels" / "Second" / "Vol 2" / "Vol 2.epub").exists()
    posts = [path for method, path, _ in relay.seen if method == "POST"]
    assert posts[0] == "/upload?format=Manga&series=Done&volume=Vol%209"
    # The cancelled upload is given up on the server too, not kept for a day.
    assert [method for method, _, _ in relay.seen].count("DELETE") == 1
    assert page.unfinished_uploads() == []
    assert browser.run("return localStorage.getItem('bookdrop.uploads')") is None
    assert problems_logged(browser) == []


def test_token_is_asked_for_once_remembered_and_taken_from_the_address(page, browser):
    page.restart_server(f"UPLOAD_TOKEN={TOKEN}\n")
    with PageRelay(RELAY_PORT, PORT) as relay:
        page.open(relay.url + "/")
        page.add(page.book("Locked v01.epub", b"one"), page.book("Locked v02.epub", b"two"))
        page.wait_rows(lambda rows: len(rows) == 2 and all(r["state"] == "ready" for r in rows))
        page.click("upload")
        dialog = page.driver.find_element(By.ID, "token-dialog")
        page.browser.wait(dialog.is_displayed, message=f"no token prompt: {page.rows()} {relay.seen}")
        assert page.driver.find_element(By.ID, "token-message").text == "The server asks for its upload token."
        field = page.driver.switch_to.active_element
        assert field.get_attribute("id") == "token" and field.get_attribute("type") == "password"
        field.send_keys("not-the-token", Keys.ENTER)
        page.browser.wait(dialog.is_displayed)
        assert "did not accept" in page.driver.find_element(By.ID, "token-message").text
        field = page.driver.find_element(By.ID, "token")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(TOKEN)
        page.click("remember")
        field.send_keys(Keys.ENTER)
        page.wait_rows(lambda rows: all(r["state"] == "stored" for r in rows))
        assert browser.run("return localStorage.getItem('bookdrop.token')") == TOKEN
        assert (page.daemon.root / "novels/Locked/Vol 2/Vol 2.epub").read_bytes() == b"two"
        sent = [(method, headers.get("Authorization")) for method, _, headers in relay.seen
                if method in ("POST", "PATCH")]
        # Each book: the upload created, then the file sent to it, both with the token.
        assert sorted(sent[-4:]) == [("PATCH", f"Bearer {TOKEN}")] * 2 + [("POST", f"Bearer {TOKEN}")] * 2

        # A link with the token: used at once, and gone from the address bar.
        page.open(f"{relay.url}/#token={TOKEN}")
        assert browser.run("return location.href") == relay.url + "/"
        assert browser.run("return localStorage.getItem('bookdrop.token')") is None
        page.add(page.book("Linked v03.epub", b"three"))
        page.wait_state("Linked v03.epub", "ready")
        page.click("upload")
        page.wait_state("Linked v03.epub", "stored")
        assert not page.driver.find_element(By.ID, "token-dialog").is_displayed()
    assert problems_logged(browser, answered=[401]) == []


def offset_of(location):
    return int(request("HEAD", location).headers.get("upload-offset", "-1"))


@pytest.fixture
def kavita():
    mock = MockKavita(api_key="key")
    yield mock
    mock.close()


def test_a_connection_cut_part_way_is_resumed_by_the_page(page, browser, kavita):
    page.restart_server(env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"})
    data = books.cbz(series="Far Away", number="3", filler=os.urandom(6_000_000))
    third = len(data) // 3
    with PageRelay(RELAY_PORT, PORT, bytes_per_second=4_000_000, cut=("PATCH", third)) as relay:
        page.open(relay.url + "/")
        page.add(page.book("far.cbz", data))
        page.wait_state("far.cbz", "ready")
        page.click("upload")
        row = page.wait_state("far.cbz", "resuming")
        assert row["status"] == "The connection broke off; resuming…" and row["buttons"] == ["Cancel"]
        row = page.wait_state("far.cbz", "stored", "failed", "refused", timeout=60)
        assert row["status"] == "Stored", row
    assert relay.cuts == 1
    assert page.stored("manga", "Far Away", "Vol 3", "cbz") == data
    assert len(kavita.of_route(SCAN)) == 1
    # The offset is asked for after the break, and only the rest is sent again.
    requests = [(method, headers) for method, path, headers in relay.seen if path.startswith("/upload")]
    assert [method for method, _ in requests] == ["POST", "PATCH", "HEAD", "PATCH"], relay.seen
    resumed = int(requests[-1][1]["Upload-Offset"])
    assert 0 < resumed <= third and int(requests[-1][1]["Content-Length"]) == len(data) - resumed
    assert page.unfinished_uploads() == []
    assert browser.run("return localStorage.getItem('bookdrop.uploads')") is None
    assert problems_logged(browser, cut=True) == []


def test_the_same_book_picked_again_after_a_reload_goes_on_where_it_stopped(page, browser, kavita):
    page.restart_server(env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"})
    data = books.cbz(series="Reload", number="4", filler=os.urandom(6_000_000))
    book = page.book("reload.cbz", data)
    # The network goes away for longer than the page keeps trying; the person closes the page.
    with PageRelay(RELAY_PORT, PORT, cut=("PATCH", len(data) // 3), outage=120) as relay:
        page.open(relay.url + "/")
        page.add(book)
        page.wait_state("reload.cbz", "ready")
        page.click("upload")
        page.wait_state("reload.cbz", "resuming")
        [(key, entry)] = json.loads(browser.run("return localStorage.getItem('bookdrop.uploads')")).items()
        assert json.loads(key) == ["reload.cbz", len(data), book.stat().st_mtime_ns // 1_000_000,
                                   "/upload?format=Manga&series=Reload&volume=Vol%204"]
        page.leave()
    first = [method for method, path, _ in relay.seen if path.startswith("/upload")]
    assert wait_for(lambda: offset_of(entry["location"]) > 0)
    left_at = offset_of(entry["location"])

    with PageRelay(RELAY_PORT, PORT) as relay:
        page.open(relay.url + "/", fresh=False)
        page.add(book)
        page.wait_state("reload.cbz", "ready")
        page.click("upload")
        assert page.wait_state("reload.cbz", "stored", "failed", "refused", timeout=60)["status"] == "Stored"
    assert page.stored("manga", "Reload", "Vol 4", "cbz") == data
    assert len(kavita.of_route(SCAN)) == 1
    again = [(method, headers) for method, path, headers in relay.seen if path.startswith("/upload")]
    assert (first, [method for method, _ in again]) == (["POST", "PATCH"], ["HEAD", "PATCH"]), relay.seen
    assert int(again[-1][1]["Upload-Offset"]) == left_at
    assert browser.run("return localStorage.getItem('bookdrop.uploads')") is None
    assert problems_logged(browser, cut=True) == []
