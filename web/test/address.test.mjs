// The page's address, in Node: the layout its hash names and the hash for a layout, the session
// and token it brings (the token taken out, the rest of the address kept), and the session put
// back for a reload.

import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import { askedLayout, credentialsIn, layoutHash, layoutIn, showLayoutInAddress, showSessionInAddress, takeCredentials, withSession } from "../public/app/address.js";

describe("the layout in the hash", () => {
  test("a hash names its layout, or none", () => {
    const cases = [
      ["#layout=Overview", "Overview"],
      ["layout=Overview", "Overview"],
      ["#layout=Two+words", "Two words"],
      ["#layout=Two%20words", "Two words"],
      ["#layout=A%26B%3DC", "A&B=C"],
      ["#layout=%C3%9Cbersicht", "Übersicht"],
      ["#other=1&layout=Quality", "Quality"],
      ["#layout=First&layout=Second", "First"],
      ["#layout=", ""],
      ["#layout", ""],
      ["#other=1", null],
      ["#", null],
      ["", null],
    ];
    for (const [hash, layout] of cases) assert.equal(layoutIn(hash), layout, hash);
  });

  test("a layout's hash names it, whatever its name holds", () => {
    const cases = [
      ["Overview", "#layout=Overview"],
      ["Two words", "#layout=Two+words"],
      ["A&B=C", "#layout=A%26B%3DC"],
      ["50% #1", "#layout=50%25+%231"],
      ["Übersicht", "#layout=%C3%9Cbersicht"],
      ["", "#layout="],
    ];
    for (const [name, hash] of cases) {
      assert.equal(layoutHash(name), hash, name);
      assert.equal(layoutIn(layoutHash(name)), name, `${name} comes back`);
      // What the address bar keeps: the hash as a URL holds it.
      const url = new URL("http://host:8080/dash/?session=S");
      url.hash = layoutHash(name);
      assert.equal(layoutIn(url.hash), name, `${name} through a URL`);
    }
  });
});

describe("the session and the token in the address", () => {
  test("an address brings its session and token; the token comes out, the rest stays", () => {
    const cases = [
      ["http://h:1/?session=S1&token=T1", { session: "S1", token: "T1", address: "http://h:1/?session=S1" }],
      ["http://h:1/?token=T1", { session: "", token: "T1", address: "http://h:1/" }],
      ["http://h:1/sub/?token=a%2Bb%3D&session=S#layout=Quality", { session: "S", token: "a+b=", address: "http://h:1/sub/?session=S#layout=Quality" }],
      ["http://h:1/?token=&session=S", { session: "S", token: "", address: "http://h:1/?session=S" }],
      ["http://h:1/?session=S#layout=Quality", { session: "S", token: null, address: null }],
      ["http://h:1/", { session: "", token: null, address: null }],
    ];
    for (const [href, expected] of cases) assert.deepEqual(credentialsIn(href), expected, href);
  });

  test("the address names the page's session, when it names one at all", () => {
    const cases = [
      ["http://h:1/?session=old#layout=Q", "new", "http://h:1/?session=new#layout=Q"],
      ["http://h:1/?a=1&session=old&b=2", "new", "http://h:1/?a=1&session=new&b=2"],
      ["http://h:1/?session=same", "same", "http://h:1/?session=same"],
      ["http://h:1/#layout=Q", "new", "http://h:1/#layout=Q"],
    ];
    for (const [href, session, expected] of cases) assert.equal(withSession(href, session), expected, href);
  });
});

describe("the page's own address", () => {
  const replaced = [];
  const pageAt = (href) => {
    globalThis.location = new URL(href);
    globalThis.history = {
      state: "kept",
      replaceState(state, _, address) {
        replaced.push({ state, address: String(address) });
        globalThis.location = new URL(address, globalThis.location);
      },
    };
  };
  afterEach(() => {
    replaced.length = 0;
    delete globalThis.location;
    delete globalThis.history;
  });

  test("the token leaves the address bar at once; an address without one is left alone", () => {
    pageAt("http://h:1/?session=S&token=T#layout=Q");
    assert.deepEqual(takeCredentials(), { session: "S", token: "T" });
    assert.deepEqual(replaced, [{ state: null, address: "http://h:1/?session=S#layout=Q" }]);
    assert.deepEqual(takeCredentials(), { session: "S", token: null });
    assert.equal(replaced.length, 1);
  });

  test("a replaced session is put in the address once, and not again when it is there", () => {
    pageAt("http://h:1/?session=old#layout=Q");
    showSessionInAddress("new");
    showSessionInAddress("new");
    assert.deepEqual(replaced, [{ state: null, address: "http://h:1/?session=new#layout=Q" }]);
  });

  test("the layout shown is put in the hash, the history's state and the query kept, and read back", () => {
    pageAt("http://h:1/?session=S#layout=Overview");
    showLayoutInAddress("Overview");
    assert.deepEqual(replaced, [], "the address names it already");
    showLayoutInAddress("Two words");
    assert.deepEqual(replaced, [{ state: "kept", address: "http://h:1/?session=S#layout=Two+words" }]);
    assert.equal(askedLayout(), "Two words");
  });
});
