// The page's value formatting, in Node: CSV cells that a spreadsheet would run as formulas,
// quoting, and one number format per metric.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { MetricFormat, csvCell, parseDecimal, toCsv, writeDecimal } from "../public/app/format.js";

describe("CSV", () => {
  test("text a spreadsheet would take for a formula is escaped; numbers stay numbers", () => {
    const cases = [
      ["=SUM(A1:A9)", "'=SUM(A1:A9)"],
      ["+41 79", "'+41 79"],
      ["-beta", "'-beta"],
      ["@cmd", "'@cmd"],
      ["\tx", "'\tx"],
      ["\rx", "\"'\rx\""],
      ['=HYPERLINK("http://x")', "\"'=HYPERLINK(\"\"http://x\"\")\""],
      ["a,b", '"a,b"'],
      ["a;b", '"a;b"'],
      ['say "hi"', '"say ""hi"""'],
      ["two\nlines", '"two\nlines"'],
      [" padded ", '" padded "'],
      ["plain", "plain"],
      [-3, "-3"],
      [87.5, "87.5"],
      [Number.NaN, ""],
      [null, ""],
      [undefined, ""],
      [{ complexity: 20 }, '"{""complexity"":20}"'],
    ];
    for (const [value, expected] of cases) assert.equal(csvCell(value), expected, JSON.stringify(value));
    assert.equal(toCsv(["Artifact", "Coverage"], [["-x", 92], ["y", null]]), "Artifact,Coverage\r\n'-x,92\r\ny,\r\n");
  });
});

describe("number formats", () => {
  test("one format per metric: as many fraction digits as its most precise value, unless the layout says", () => {
    const derived = new MetricFormat("en_US", {}, [87.5, 92, 74.25]);
    assert.deepEqual([87.5, 92, 74.25].map((v) => derived.format(v)), ["87.50", "92.00", "74.25"]);
    const layout = new MetricFormat("en_US", { unit: "percent", format: { minimumFractionDigits: 1, maximumFractionDigits: 1 } }, [87.5, 92]);
    assert.deepEqual([87.5, 92].map((v) => layout.format(v)), ["87.5%", "92.0%"]);
    const german = new MetricFormat("de_DE", { unit: "percent", format: { maximumFractionDigits: 1 } }, []);
    assert.equal(german.format(74.25).replace(/\s/g, " "), "74,3 %");
    assert.equal(new MetricFormat("de_DE", {}, [1234567]).format(1234567), "1.234.567");
  });

  test("missing values read –, units Intl does not know follow the number, bad options fall back", () => {
    const plain = new MetricFormat("en_US", {}, []);
    for (const missing of [null, undefined]) assert.equal(plain.format(missing), "–");
    assert.equal(plain.format(Number.POSITIVE_INFINITY), "Infinity");
    const blocks = new MetricFormat("en_US", { unit: "blocks" }, [212]);
    assert.equal(blocks.format(212), "212 blocks");
    assert.equal(blocks.unitLabel(), "blocks");
    assert.equal(new MetricFormat("en_US", { unit: "millisecond" }, [5]).unitLabel(), "ms");
    const broken = new MetricFormat("en_US", { format: { maximumFractionDigits: 99, style: "currency" } }, [1.5]);
    assert.equal(broken.format(1.5), "1.5");
  });
});

describe("numbers as typed", () => {
  test("the locale's decimal separator is read and written; grouping and a second separator are refused", () => {
    const cases = [
      ["de_DE", "0,5", 0.5],
      ["de_DE", " -20,25 ", -20.25],
      ["de_DE", "1.000", Number.NaN],
      ["de_DE", "0.5", Number.NaN],
      ["de_DE", "2,5,1", Number.NaN],
      ["en_US", "0.5", 0.5],
      ["en_US", "0,5", Number.NaN],
      ["en_US", "1,000", Number.NaN],
      ["en_US", "", Number.NaN],
    ];
    for (const [locale, text, expected] of cases) assert.equal(parseDecimal(text, locale), expected, `${locale} ${JSON.stringify(text)}`);
    assert.equal(writeDecimal(20.5, "de_DE"), "20,5");
    assert.equal(parseDecimal(writeDecimal(0.125, "de_DE"), "de_DE"), 0.125);
    assert.equal(writeDecimal(20.5, "en_US"), "20.5");
  });
});
