package main

// Fixtures for the JSON codec in internal/base, produced by encoding/json.
//
// Go 1.19 writes the bytes 0x08 and 0x0C as \u0008 and \u000c; our canonical form uses
// \b and \f, so every output here passes through shortEscapes, which rewrites exactly
// those two escapes (and nothing inside an escaped backslash).

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"math/big"
	"math/rand"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

func shortEscapes(b []byte) []byte {
	var out []byte
	for i := 0; i < len(b); i++ {
		if b[i] != '\\' || i+1 >= len(b) {
			out = append(out, b[i])
			continue
		}
		if b[i+1] == 'u' && i+5 < len(b) {
			switch string(b[i+2 : i+6]) {
			case "0008":
				out = append(out, '\\', 'b')
				i += 5
				continue
			case "000c":
				out = append(out, '\\', 'f')
				i += 5
				continue
			}
		}
		out = append(out, b[i], b[i+1])
		i++
	}
	return out
}

// Records mirrored by internal/base/json_golden_test.cpp.

type GInts struct {
	I8  int8   `json:"i8"`
	I16 int16  `json:"i16"`
	I32 int32  `json:"i32"`
	I64 int64  `json:"i64"`
	U8  uint8  `json:"u8"`
	U16 uint16 `json:"u16"`
	U32 uint32 `json:"u32"`
	U64 uint64 `json:"u64"`
}

type GInner struct {
	Name string `json:"name"`
	N    int64  `json:"n,omitempty"`
}

type GAll struct {
	Str      string            `json:"str"`
	Flag     bool              `json:"flag"`
	Num      int64             `json:"num"`
	F64      float64           `json:"f64"`
	F32      float32           `json:"f32"`
	Bytes    []byte            `json:"bytes"`
	NilBytes []byte            `json:"nilBytes"`
	List     []string          `json:"list"`
	NilList  []string          `json:"nilList"`
	Map      map[string]int64  `json:"map"`
	NilMap   map[string]int64  `json:"nilMap"`
	Inner    GInner            `json:"inner"`
	PInner   *GInner           `json:"pInner"`
	Inners   []GInner          `json:"inners"`
	Raw      json.RawMessage   `json:"raw"`
	NilRaw   json.RawMessage   `json:"nilRaw"`
	Nested   map[string][]bool `json:"nested"`
	Ints     GInts             `json:"ints"`
}

type GTimes struct {
	T   time.Time     `json:"t"`
	TO  time.Time     `json:"to,omitempty"`
	PT  *time.Time    `json:"pt,omitempty"`
	PT2 *time.Time    `json:"pt2"`
	D   time.Duration `json:"d"`
	DO  time.Duration `json:"do,omitempty"`
}

func tp(t time.Time) *time.Time { return &t }

type GOmit struct {
	Str   string           `json:"str,omitempty"`
	Flag  bool             `json:"flag,omitempty"`
	Num   int64            `json:"num,omitempty"`
	U     uint32           `json:"u,omitempty"`
	F     float64          `json:"f,omitempty"`
	Bytes []byte           `json:"bytes,omitempty"`
	List  []string         `json:"list,omitempty"`
	Map   map[string]int64 `json:"map,omitempty"`
	P     *GInner          `json:"p,omitempty"`
	PS    *string          `json:"ps,omitempty"`
	Inner GInner           `json:"inner,omitempty"`
	Raw   json.RawMessage  `json:"raw,omitempty"`
	Last  string           `json:"last"`
}

func sp(s string) *string { return &s }

type jsonCase struct {
	name string
	v    any
}

func jsonCases() []jsonCase {
	return []jsonCase{
		// Fields that the C++ mirror holds as plain containers are present but empty; the
		// nil forms are covered by the optional fields.
		{"all_empty", GAll{Bytes: []byte{}, List: []string{}, Map: map[string]int64{},
			Inners: []GInner{}, Nested: map[string][]bool{}}},
		{"all_full", GAll{
			Str: "a\"b\\c\b\f\n\r\t\x00\x1f<>&\u2028\u2029\x7f é \xff\xed\xa0\x80 \U0001F600", Flag: true,
			Num: -9223372036854775808, F64: 1.5e-7, F32: 3.25,
			Bytes: []byte{0, 1, 2, 250, 251, 252, 253, 254, 255}, NilBytes: nil,
			List: []string{}, NilList: nil,
			Map: map[string]int64{"b": 2, "a": 1, "B": 3, "é": 4, "": 5, "a<": 6}, NilMap: nil,
			Inner:  GInner{Name: "in"},
			PInner: &GInner{Name: "p", N: 7},
			Inners: []GInner{{Name: "x", N: 1}, {}},
			Raw:    json.RawMessage(" { \"k\" : [ 1 , 2.50 , \"<&>\" , {} , [ ] ] , \"s\":\"\u2028 \\u0041\" } "),
			Nested: map[string][]bool{"z": {true, false}, "y": nil, "x": {}},
			Ints: GInts{I8: -128, I16: -32768, I32: -2147483648, I64: 9223372036854775807,
				U8: 255, U16: 65535, U32: 4294967295, U64: 18446744073709551615},
		}},
		{"omit_zero", GOmit{}},
		{"omit_empty_present", GOmit{Bytes: []byte{}, List: []string{}, Map: map[string]int64{},
			Raw: json.RawMessage{}}},
		{"omit_full", GOmit{Str: "s", Flag: true, Num: -1, U: 1, F: 0.5, Bytes: []byte("hi"),
			List: []string{"a"}, Map: map[string]int64{"k": 0}, P: &GInner{}, PS: sp(""),
			Inner: GInner{Name: "n", N: 2}, Raw: json.RawMessage(`null`), Last: "end"}},
		{"times_zero", GTimes{}},
		{"times_full", GTimes{
			T:  time.Date(2026, 12, 16, 18, 4, 54, 123456789, time.FixedZone("", 5*3600+1800)),
			TO: time.Date(1999, 1, 2, 3, 4, 5, 100000000, time.UTC),
			PT: tp(time.Date(9999, 12, 31, 23, 59, 59, 0, time.FixedZone("", -7*3600))),
			D:  90 * time.Second, DO: -1}},
		{"ints_min", GInts{I8: -128, I16: -32768, I32: -2147483648, I64: -9223372036854775808}},
		{"ints_max", GInts{I8: 127, I16: 32767, I32: 2147483647, I64: 9223372036854775807,
			U8: 255, U16: 65535, U32: 4294967295, U64: 18446744073709551615}},
	}
}

func hexs(b []byte) string { return hex.EncodeToString(b) }

func stringInputs() []string {
	in := []string{
		"", "plain", "\"", "\\", "/", "<", ">", "&", "\u2028", "\u2029", "\u2027", "\u202a",
		"\x7f", "\u0080", "\u00ff", "\ufeff", "\ufffd", "\uffff", "\U0010FFFF", "\U0001F600",
		"\xff", "\xfe", "\xc0\x80", "\xc1\xbf", "\xc2", "\xc2\x7f", "\xe0\x80\x80", "\xe0\xa0\x80",
		"\xed\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xee\x80\x80", "\xf0\x80\x80\x80",
		"\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
		"\xe2\x80", "\xe2\x80\xa8x", "a\xe2\x80\xa8\xe2\x80\xa9b", "\xf0\x9f\x98", "\x80\x80",
		"mixed <tag> & \"q\" \\ \n end",
	}
	var all []byte
	for i := 0; i < 0x80; i++ {
		all = append(all, byte(i))
	}
	in = append(in, string(all))
	for i := 0; i < 0x20; i++ {
		in = append(in, string([]byte{'x', byte(i), 'y'}))
	}
	return in
}

func floatInputs() []float64 {
	in := []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 100, 1e6, 1e-6,
		9.999999e-7, 1e-7, 1.5e-7, 1e20, 1e21, 9.99999999999999e20, 1.2345678901234567e21, 123456789,
		12345678901234567890, 1e100, 1e-100, 5e-324, math.MaxFloat64, math.SmallestNonzeroFloat64,
		2.2250738585072014e-308, 0.000001, 0.0000012345, 1234.5678, -1e-10, -1e22, 1e-5,
		float64(1 << 53), float64(1<<53) + 2, 3.141592653589793, 2.718281828459045, 1e15, 1e16, 1e17}
	r := rand.New(rand.NewSource(42))
	for i := 0; i < 300; i++ {
		in = append(in, math.Float64frombits(r.Uint64()))
	}
	for i := 0; i < 100; i++ {
		in = append(in, r.NormFloat64()*math.Pow(10, float64(r.Intn(60)-30)))
	}
	var out []float64
	for _, f := range in {
		if !math.IsNaN(f) && !math.IsInf(f, 0) {
			out = append(out, f)
		}
	}
	return out
}

type DecInner struct {
	Name string `json:"name"`
	Val  int32  `json:"val"`
}

type DecT struct {
	Name    string            `json:"name"`
	Count   int64             `json:"count"`
	Small   int8              `json:"small"`
	U       uint16            `json:"u"`
	F       float64           `json:"f"`
	Flag    bool              `json:"flag"`
	Tags    []string          `json:"tags"`
	Bytes   []byte            `json:"bytes"`
	Inner   DecInner          `json:"inner"`
	PInner  *DecInner         `json:"pInner"`
	Map     map[string]int64  `json:"map"`
	Raw     json.RawMessage   `json:"raw"`
	Inners  []DecInner        `json:"inners"`
	KeyName string            `json:"keyName"`
	Sig     string            `json:"sig"`
	Opt     *int64            `json:"opt"`
	Any     map[string][]bool `json:"any"`
	IKeys   map[int8]string   `json:"ikeys"`
	UKeys   map[uint64]bool   `json:"ukeys"`
	F32     float32           `json:"f32"`
	Free    any               `json:"free"`
}

func decodeInputs() []string {
	return []string{
		`{}`, ` {"name":"a"} `, `{"NAME":"b"}`, `{"Name":"x","name":"y"}`, `{"name":"y","Name":"x"}`,
		`{"name":"a","name":"b"}`, `{"nAmE":1}`, `{"count":1.5}`, `{"count":1e3}`, `{"count":"1"}`,
		`{"count":9223372036854775807}`, `{"count":9223372036854775808}`, `{"count":-9223372036854775808}`,
		`{"count":-0}`, `{"small":127}`, `{"small":128}`, `{"small":-129}`, `{"u":-1}`, `{"u":65536}`,
		`{"u":65535}`, `{"f":1e400}`, `{"f":-1e400}`, `{"f":1e-400}`, `{"f":"x"}`, `{"f":12345678901234567890}`,
		`{"flag":1}`, `{"flag":"true"}`, `{"flag":true}`, `{"flag":null}`, `{"tags":"a"}`,
		`{"tags":["a",1]}`, `{"tags":null}`, `{"tags":[]}`, `{"bytes":"AAEC"}`, `{"bytes":"AAE"}`,
		`{"bytes":"A*=="}`, `{"bytes":1}`, `{"bytes":""}`, `{"bytes":null}`, `{"inner":{"name":"i","val":"v"}}`,
		`{"inner":{"NAME":"i","extra":1}}`, `{"inner":[]}`, `{"inner":null}`, `{"pInner":{"val":3}}`,
		`{"pInner":null}`, `{"pInner":5}`, `{"map":{"b":1,"a":2,"b":3}}`, `{"map":{"a":"x"}}`,
		`{"map":[]}`, `{"raw":  { "a" : [1, 2] } }`, `{"raw":null}`, `{"raw":"\u0041"}`,
		`{"inners":[{"name":"a"},{"val":1.5}]}`, `{"keyname":"k"}`, `{"KEYNAME":"k"}`,
		"{\"\u212aeyName\":\"kelvin\"}", "{\"\u017fig\":\"longs\"}", "{\"\u212a\":1}", `{"sig":"s"}`,
		`{"opt":5}`, `{"opt":null}`, `{"opt":"5"}`, `{"any":{"x":[true,null,false]}}`,
		`{"unknown":1}`, `{"<k>\t\u00e9\u2028":1}`, `{"unknown":{"deep":[1,2]},"name":"n"}`, `{"inner":{"nope":1}}`,
		`{"raw":{"inside":1}}`, `[]`, `"str"`, `null`, `5`, `{"name":"\ud800"}`,
		`{"name":"\ud83d\ude00"}`, `{"name":"\ud800\u0041"}`, `{"name":"\udc00"}`, "{\"name\":\"\xff\"}",
		`{"name":"a"}x`, `{"name":"a"} {}`, `{"name":"a"}}`, `{"name":"a",}`, `{"name" "a"}`,
		`{"name":"a" "b"}`, `[1,]`, `[1 2]`, `{`, ``, `   `, `{"name":tru}`, `{"name":nul}`, `{"count":-}`,
		`{"count":01}`, `{"count":1.}`, `{"count":1e}`, "{\"name\":\"a\x01\"}", `{"name":"\x"}`,
		`{"name":"\u12G4"}`, `{'name':1}`, `{"name":"a"}` + "\n", "\ufeff{}", `123abc`, `"a"x`, `1 2`,
		`{"name":"a"}]`,
		`{"ikeys":{"10":"a","9":"b","-1":"c","+5":"d","007":"e","-128":"f"}}`, `{"ikeys":{"128":"x"}}`,
		`{"ikeys":{"x":"y"}}`, `{"ikeys":{"+-5":"x"}}`, `{"ikeys":{"":"x"}}`, `{"ikeys":{"1":2}}`,
		`{"ukeys":{"18446744073709551615":true,"0":false,"2":true,"10":true}}`, `{"ukeys":{"+1":true}}`,
		`{"bytes":[1,2,255,null]}`, `{"bytes":[256]}`, `{"bytes":["a"]}`, `{"bytes":[]}`,
		`{"ukeys":{"-1":true}}`, `{"ukeys":{"18446744073709551616":true}}`, `{"ikeys":[]}`,
		// Out-of-range numbers: refused even when a later member replaces them, and the
		// first in the document is named.
		`{"f":1e1000,"f":1}`, `{"count":1e1000,"count":1}`, `{"map":{"k":1e1000,"k":1}}`,
		`{"free":1e1000}`, `{"free":[1,{"x":-2e400}],"f":3e400}`, `{"free":{"x":-1e999,"x":1}}`,
		`{"free":["s",true,null]}`, `{"free":"s"}`, `{"free":null}`, `{"free":false}`,
		`{"f":2e400,"free":1e400}`, `{"free":2e400,"f":1e400}`,
		// float32 members are rounded once, from the literal.
		`{"f32":16777217.000000001}`, `{"f32":3.4028235e+38}`, `{"f32":-3.4028235e+38}`,
		`{"f32":3.4028235677973366e38}`, `{"f32":3.402823567797336616375393954581425684480e38}`,
		`{"f32":1e39}`, `{"f32":1e-50}`, `{"f32":1.4e-45}`, `{"f32":"1"}`, `{"f32":1e400}`,
		// Input cut inside a token.
		`{"name":"\`, `{"f":1.`, `{"f":-`, `{"f":1e`, `{"f":1e+`, `{"flag":tr`, `{"name":"\u00`,
		`{"name":"ab`, `{"f":12`, `{"tags":[`, `{"name"`,
	}
}

func genericInputs() []string {
	return []string{
		`{"b":1,"a":{"d":[3,{"z":null,"y":true}],"c":"x"},"B":false,"":0}`,
		`{"a":1,"a":2,"a":{"x":1},"b":[{"k":1,"k":"last"}]}`,
		`[1, 1.0, -0, 0.1e1, 1e21, 1e-7, 123456789012345678901234567890, 9007199254740993, 1E+2, -1.5e-300]`,
		`{"n":1e400}`, `[-1e400]`, `[1e-400]`,
		"[\"\\b\\f\\u0008\\u000c\\n\\u0001<>&\\u2028\u2029\xff\xed\xa0\x80\\ud800\"]",
		`{"sig":"x","nonce":"n","ts":1700000000000,"deviceKey":"AAAA+/=="}`,
		`"top"`, `null`, `[]`, `{}`,
		`{"a":1e1000,"a":1}`, `{"b":1e1000,"a":2e1000}`, `[{"x":[1,-3e999]},5e400]`, `{"a":1,"a":1e-400}`,
	}
}

// Number literals for float32 and float64 targets: the issue of rounding once shows at
// the midpoints between neighbouring float32 values, and near the largest float32.
func numberInputs() []string {
	in := []string{
		"16777217.000000001", "16777217", "16777216.999999999", "3.4028235e+38", "-3.4028235e+38",
		"3.4028234663852886e38", "3.4028235677973366e38", "3.40282356779733661637539395458142568447e38",
		"3.402823567797336616375393954581425684480e38", "-3.402823567797336616375393954581425684480e38",
		"3.4028236e38", "1e39", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309",
		"1e-50", "1.4e-45", "1.401298464324817e-45", "0.7e-45", "0.70064923216240862e-45",
		"7.006492321624085e-46", "1.1754942e-38", "1.17549435e-38", "5e-324", "2.4703282292062328e-324",
		"1e-400", "-1e-400", "-0", "0", "0.1", "1e23", "8.589973e9", "1.00000017881393432617187499",
		"1.000000178813934326171875", "1.00000017881393432617187501",
	}
	r := rand.New(rand.NewSource(7))
	for i := 0; i < 200; i++ {
		// A random finite float32 and the exact midpoint to its upper neighbour, written
		// out in full and nudged either side in the last place of the decimal.
		f := math.Float32frombits(r.Uint32() & 0x7f7fffff)
		if math.IsNaN(float64(f)) || math.IsInf(float64(f), 0) {
			continue
		}
		next := math.Nextafter32(f, float32(math.Inf(1)))
		if math.IsInf(float64(next), 0) {
			continue
		}
		mid := (float64(f) + float64(next)) / 2
		exact := strconv.FormatFloat(mid, 'e', -1, 64)
		full := new(big.Float).SetFloat64(mid).Text('e', 80)
		mant, exp, _ := strings.Cut(full, "e")
		mant = strings.TrimRight(mant, "0")
		in = append(in, exact, mant+"1e"+exp)
		if d := strings.TrimRight(mant, "0"); len(d) > 2 {
			in = append(in, lowerLast(d)+"9e"+exp)
		}
	}
	return in
}

// The decimal just below d (digits with a point) in the place after its last digit: the
// last digit lowered by one, the caller appending a 9.
func lowerLast(d string) string {
	b := []byte(d)
	for i := len(b) - 1; i >= 0; i-- {
		if b[i] == '.' {
			continue
		}
		if b[i] > '0' {
			b[i]--
			return string(b)
		}
		b[i] = '9'
	}
	return string(b)
}

func numberLine(lit string) string {
	var f32 float32
	var f64 float64
	var r32, r64 string
	if err := json.Unmarshal([]byte(lit), &f32); err != nil {
		r32 = "error\t" + err.Error()
	} else {
		r32 = "ok\t" + strconv.FormatUint(uint64(math.Float32bits(f32)), 16)
	}
	if err := json.Unmarshal([]byte(lit), &f64); err != nil {
		r64 = "error\t" + err.Error()
	} else {
		r64 = "ok\t" + strconv.FormatUint(math.Float64bits(f64), 16)
	}
	return lit + "\t" + r32 + "\t" + r64
}

// Documents touching every kind of token; each of their proper prefixes is a cut input.
func cutDocuments() []string {
	return []string{
		`{"a":[true,false,null,-12.5e+3,0,"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é"],"b":{}}`,
		` [ -0.0E-1 , 1E5 , 123 , { "k" : "v" } , [ ] ] `,
		`-1.5e-10`, `0.5`, `12`, `true`, `false`, `null`, `"abc"`, `"\u12aB"`, `[1e+2]`, `{"":{"":[]}}`,
		`"\ud800\udc00"`, `[0E0,-0e-0]`,
	}
}

func cutLines() []string {
	seen := map[string]bool{}
	var out []string
	for _, doc := range cutDocuments() {
		for n := 0; n < len(doc); n++ {
			in := doc[:n]
			if seen[in] {
				continue
			}
			seen[in] = true
			var v any
			whole := "ok"
			if err := json.Unmarshal([]byte(in), &v); err != nil {
				whole = "error\t" + err.Error()
			}
			var w any
			stream := "ok"
			if err := json.NewDecoder(strings.NewReader(in)).Decode(&w); err != nil {
				stream = "error\t" + err.Error()
			}
			out = append(out, hexs([]byte(in))+"\t"+whole+"\t"+stream)
		}
	}
	return out
}

func jsonDecodeLine(in string, strict, stream bool) string {
	var t DecT
	var err error
	off := int64(len(in))
	if stream {
		dec := json.NewDecoder(strings.NewReader(in))
		if strict {
			dec.DisallowUnknownFields()
		}
		err = dec.Decode(&t)
		off = dec.InputOffset()
	} else if strict && !json.Valid([]byte(in)) {
		err = json.Unmarshal([]byte(in), &t)
	} else if strict {
		dec := json.NewDecoder(strings.NewReader(in))
		dec.DisallowUnknownFields()
		err = dec.Decode(&t)
		if err == nil && dec.More() {
			return "" // not representable; skipped
		}
	} else {
		err = json.Unmarshal([]byte(in), &t)
	}
	mode := "unmarshal"
	if stream {
		mode = "stream"
	}
	var res string
	if err != nil {
		res = "error\t" + strings.ReplaceAll(err.Error(), "main.", "")
	} else {
		b, merr := json.Marshal(t)
		if merr != nil {
			res = "error\t" + merr.Error()
		} else {
			res = "ok\t" + string(shortEscapes(b))
		}
	}
	return fmt.Sprintf("%s\t%v\t%s\t%d\t%s", mode, strict, hexs([]byte(in)), off, res)
}

func writeJSONFixtures(dir string) error {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	write := func(name string, b []byte) error {
		return os.WriteFile(filepath.Join(dir, name), b, 0o644)
	}
	for _, c := range jsonCases() {
		b, err := json.Marshal(c.v)
		if err != nil {
			return fmt.Errorf("%s: %w", c.name, err)
		}
		b = shortEscapes(b)
		if err := write(c.name+".json", b); err != nil {
			return err
		}
		var ind bytes.Buffer
		if err := json.Indent(&ind, b, "", "  "); err != nil {
			return err
		}
		if err := write(c.name+".indent.json", ind.Bytes()); err != nil {
			return err
		}
		ind.Reset()
		if err := json.Indent(&ind, b, "#", "\t"); err != nil {
			return err
		}
		if err := write(c.name+".prefixed.json", ind.Bytes()); err != nil {
			return err
		}
	}

	var s strings.Builder
	s.WriteString("# encoding/json string encoding (" + goVersion() + "), \\u0008 and \\u000c rewritten as \\b and \\f\n")
	s.WriteString("# hex(input) TAB Marshal(input) TAB the same with HTML escaping off\n")
	for _, in := range stringInputs() {
		b, _ := json.Marshal(in)
		var nb bytes.Buffer
		enc := json.NewEncoder(&nb)
		enc.SetEscapeHTML(false)
		_ = enc.Encode(in)
		s.WriteString(hexs([]byte(in)) + "\t" + string(shortEscapes(b)) + "\t" +
			strings.TrimSuffix(string(shortEscapes(nb.Bytes())), "\n") + "\n")
	}
	if err := write("strings.txt", []byte(s.String())); err != nil {
		return err
	}

	s.Reset()
	s.WriteString("# encoding/json float encoding (" + goVersion() + ")\n")
	s.WriteString("# bits of the float64 in hex TAB Marshal(float64) TAB bits of float32(v) TAB Marshal(float32)\n")
	for _, f := range floatInputs() {
		b, _ := json.Marshal(f)
		f32 := float32(f)
		var b32 []byte
		if math.IsInf(float64(f32), 0) {
			b32 = []byte("-")
		} else {
			b32, _ = json.Marshal(f32)
		}
		s.WriteString(strconv.FormatUint(math.Float64bits(f), 16) + "\t" + string(b) + "\t" +
			strconv.FormatUint(uint64(math.Float32bits(f32)), 16) + "\t" + string(b32) + "\n")
	}
	if err := write("floats.txt", []byte(s.String())); err != nil {
		return err
	}

	s.Reset()
	s.WriteString("# encoding/json decoding into DecT (" + goVersion() + "); \"main.\" removed from messages\n")
	s.WriteString("# mode TAB strict TAB hex(input) TAB end offset TAB ok|error TAB Marshal(result) or message\n")
	s.WriteString("# mode unmarshal: json.Unmarshal (strict: a Decoder with DisallowUnknownFields, one value)\n")
	s.WriteString("# mode stream: one Decoder.Decode, end offset from InputOffset\n")
	for _, in := range decodeInputs() {
		for _, strict := range []bool{false, true} {
			for _, stream := range []bool{false, true} {
				if l := jsonDecodeLine(in, strict, stream); l != "" {
					s.WriteString(l + "\n")
				}
			}
		}
	}
	if err := write("decode.txt", []byte(s.String())); err != nil {
		return err
	}

	s.Reset()
	s.WriteString("# encoding/json (" + goVersion() + ") decoding a number literal into float32 and into float64\n")
	s.WriteString("# literal TAB ok TAB float32 bits in hex | error TAB message, then the same for float64\n")
	for _, lit := range numberInputs() {
		s.WriteString(numberLine(lit) + "\n")
	}
	if err := write("numbers.txt", []byte(s.String())); err != nil {
		return err
	}

	s.Reset()
	s.WriteString("# encoding/json (" + goVersion() + ") on every proper prefix of a few documents\n")
	s.WriteString("# hex(prefix) TAB json.Unmarshal into interface{}: ok | error TAB message, then one Decoder.Decode the same way\n")
	for _, l := range cutLines() {
		s.WriteString(l + "\n")
	}
	if err := write("cuts.txt", []byte(s.String())); err != nil {
		return err
	}

	s.Reset()
	s.WriteString("# encoding/json (" + goVersion() + ") decoding into interface{} and encoding again, as is (\\u0008 and \\u000c kept)\n")
	s.WriteString("# hex(input) TAB ok TAB output, or hex(input) TAB error TAB message\n")
	for _, in := range genericInputs() {
		var v any
		if err := json.Unmarshal([]byte(in), &v); err != nil {
			s.WriteString(hexs([]byte(in)) + "\terror\t" + err.Error() + "\n")
			continue
		}
		b, err := json.Marshal(v)
		if err != nil {
			return err
		}
		s.WriteString(hexs([]byte(in)) + "\tok\t" + string(b) + "\n")
	}
	if err := write("generic.txt", []byte(s.String())); err != nil {
		return err
	}
	return writeSuiteFixture(dir, write)
}

// The reference decoder's verdict on the implementation-defined JSONTestSuite files and
// its decoded form of the transform files, by file name only (the suite itself stays in
// ../shared). Skipped when the suite is not beside the checkout.
func writeSuiteFixture(dir string, write func(string, []byte) error) error {
	suite := filepath.Join(dir, "../../../../../shared/testdata/jsontestsuite")
	if _, err := os.Stat(suite); err != nil {
		return nil
	}
	var s strings.Builder
	s.WriteString("# encoding/json (" + goVersion() + ") on JSONTestSuite files, by name\n")
	s.WriteString("# test_parsing/i_*: name TAB accept|refuse (json.Valid)\n")
	s.WriteString("# test_transform/*: name TAB ok TAB Marshal of the value decoded into interface{}, or name TAB error TAB message\n")
	for _, sub := range []string{"test_parsing", "test_transform"} {
		entries, err := os.ReadDir(filepath.Join(suite, sub))
		if err != nil {
			return err
		}
		for _, e := range entries {
			name := e.Name()
			if sub == "test_parsing" && !strings.HasPrefix(name, "i_") {
				continue
			}
			b, err := os.ReadFile(filepath.Join(suite, sub, name))
			if err != nil {
				return err
			}
			if sub == "test_parsing" {
				verdict := "refuse"
				if json.Valid(b) {
					verdict = "accept"
				}
				s.WriteString(sub + "/" + name + "\t" + verdict + "\n")
				continue
			}
			var v any
			if err := json.Unmarshal(b, &v); err != nil {
				s.WriteString(sub + "/" + name + "\terror\t" + err.Error() + "\n")
				continue
			}
			out, err := json.Marshal(v)
			if err != nil {
				return err
			}
			s.WriteString(sub + "/" + name + "\tok\t" + string(shortEscapes(out)) + "\n")
		}
	}
	return write("suite.txt", []byte(s.String()))
}
