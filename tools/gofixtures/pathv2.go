package main

// Fixtures for internal/pathv2: address redaction through regexp and net/netip, and the
// canonical form of a path policy written by encoding/json.

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net/netip"
	"regexp"
	"sort"
	"strings"
)

func init() {
	register("internal/pathv2/testdata/redact.txt",
		"input (hex)\tredacted (hex); regexp and net/netip of "+goVersion(), redactLines)
	register("internal/pathv2/testdata/canonical.txt",
		"policy document (hex)\tcanonical form (hex)\tsha256; encoding/json of "+goVersion(), canonicalLines)
}

var (
	reV4   = regexp.MustCompile(`\b(?:\d{1,3}\.){3}\d{1,3}\b`)
	reV6   = regexp.MustCompile(`(?i)\[?(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?:%[0-9a-z._-]+)?\]?`)
	cgnat  = netip.MustParsePrefix("100.64.0.0/10")
)

func addrClass(a netip.Addr) string {
	a = a.Unmap()
	c := "ip6"
	if a.Is4() {
		c = "ip4"
	}
	switch {
	case a.IsLoopback():
		c += ":loopback"
	case a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast():
		c += ":link-local"
	case a.Is4() && cgnat.Contains(a):
		c += ":cgnat"
	case a.IsPrivate():
		c += ":private"
	case a.IsUnspecified():
		c += ":unspecified"
	}
	return c
}

func redactToken(tok string) string {
	s := strings.TrimPrefix(tok, "[")
	s = strings.TrimSuffix(s, "]")
	if i := strings.IndexByte(s, '%'); i >= 0 {
		s = s[:i]
	}
	a, err := netip.ParseAddr(s)
	if err != nil {
		return tok
	}
	return "<" + addrClass(a) + ">"
}

func redact(s string) string {
	if s == "" {
		return s
	}
	s = reV4.ReplaceAllStringFunc(s, redactToken)
	return reV6.ReplaceAllStringFunc(s, redactToken)
}

var redactInputs = []string{
	"", "no address here", "dial 10.0.0.5:443 failed", "100.64.3.9", "203.0.113.9",
	"fe80::1%eth0", "[::1]:53", "::", "0.0.0.0", "1.2.3.4", "2.0.8", "999.1.1.1", "12:30:45",
	"aa:bb:cc:dd:ee:ff", "::ffff:10.0.0.1", "::ffff:a00:1", "::FFFF:A00:1", "std::string",
	"127.0.0.1", "127.255.255.254", "169.254.1.1", "224.0.0.251", "224.0.1.1", "172.16.0.1",
	"172.32.0.1", "192.168.1.1", "100.63.255.255", "100.128.0.0", "fc00::1", "fd12:3456::9",
	"FE80::ABCD", "ff02::1", "ff05::2", "2001:db8::1", "2001:DB8::1",
	"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8:1:2:3:4:5:6:443",
	"[2001:db8::1]:8443", "[fe80::1%25eth0]:80", "http://[fe80::1%25en0]:80/x",
	"https://10.1.2.3:8443/path?q=1", "https://[2001:db8::7]/", "http://user@192.168.0.9/",
	"010.000.000.001", "10.0.0.1234", "1.2.3.4.5", "x1.2.3.4y", "host10.0.0.1", "10.0.0.1host",
	"a_10.0.0.1", "ver1.2.3.4", "host2001:db8::1", "2001:db8::1xyz", "cafe2001:db8::1",
	"deadbeef:1::2", "aa:bb:cc:dd:ee:ff:fe80::1", "1:2:3:4:5:6:7:8:9:10", "fe80::1%",
	"fe80::1%eth0.100", "[::ffff:192.168.0.1]:443", "::ffff:0.0.0.0", "::1.2.3.4", "[::]",
	"::1::2", "12345::1", "1::", "a:b", "a:b:c", "::ffff:127.0.0.1", "v=[10.0.0.1]",
	"peers 10.0.0.1, 10.0.0.2 and fd00::2", "\u00e910.0.0.1\u00e9", "10.0.0.1\n::1",
	"\xff10.0.0.1\xfe", "10\u30fb0.0.1", "0x7f.0.0.1", "2130706433", "[::1]", "[::1",
	"::1]", "fe80::1%eth0%x", "FE80::1%ETH0", "1.1.1.1:53 8.8.8.8:53",
}

func redactLines() []string {
	var out []string
	for _, in := range redactInputs {
		out = append(out, hex.EncodeToString([]byte(in))+"\t"+hex.EncodeToString([]byte(redact(in))))
	}
	return out
}

// The members of a path policy that its canonical form reads.
type cEndpoint struct {
	Addr string `json:"addr"`
	Port int    `json:"port"`
}
type cSlot struct {
	ID        string   `json:"id"`
	PublicKey string   `json:"publicKey"`
	Addresses []string `json:"addresses"`
	Egress    []string `json:"egress"`
}
type cCandidate struct {
	ID          string    `json:"id"`
	Family      string    `json:"family"`
	L4          string    `json:"l4"`
	IP          string    `json:"ip"`
	Endpoint    cEndpoint `json:"endpoint"`
	IngressMode string    `json:"ingressMode"`
	Egress      string    `json:"egress"`
	Profile     string    `json:"profile"`
	Hint        int       `json:"hint"`
}
type cPolicy struct {
	Kind       string                     `json:"kind"`
	Schema     int                        `json:"schemaVersion"`
	Scope      string                     `json:"scope"`
	Revision   int64                      `json:"revision"`
	Slots      []cSlot                    `json:"slots"`
	Candidates []cCandidate               `json:"candidates"`
	Ext        map[string]json.RawMessage `json:"ext"`
}

func hostPort(e cEndpoint) string {
	if a, err := netip.ParseAddr(e.Addr); err == nil && a.Is6() {
		return fmt.Sprintf("[%s]:%d", e.Addr, e.Port)
	}
	return fmt.Sprintf("%s:%d", e.Addr, e.Port)
}

func canonical(doc []byte) ([]byte, error) {
	var p cPolicy
	if err := json.Unmarshal(doc, &p); err != nil {
		return nil, err
	}
	type candRow struct {
		ID, Path, Egress, Profile string
		Hint                      int
	}
	type slotRow struct {
		ID, Pub       string
		Egress, Addrs []string
	}
	cands := []candRow{}
	for _, c := range p.Candidates {
		path := strings.Join([]string{c.Family, c.L4, c.IP, c.IngressMode, hostPort(c.Endpoint)}, "/")
		cands = append(cands, candRow{c.ID, path, c.Egress, c.Profile, c.Hint})
	}
	sort.SliceStable(cands, func(i, j int) bool { return cands[i].ID < cands[j].ID })
	slots := []slotRow{}
	for _, s := range p.Slots {
		var eg, ad []string
		if len(s.Egress) > 0 {
			eg = append([]string(nil), s.Egress...)
			sort.Strings(eg)
		}
		if len(s.Addresses) > 0 {
			ad = append([]string(nil), s.Addresses...)
			sort.Strings(ad)
		}
		slots = append(slots, slotRow{s.ID, s.PublicKey, eg, ad})
	}
	sort.SliceStable(slots, func(i, j int) bool { return slots[i].ID < slots[j].ID })
	ext := []string{}
	for k, v := range p.Ext {
		ext = append(ext, k+"="+string(v))
	}
	sort.Strings(ext)
	return json.Marshal(map[string]any{
		"candidates": cands, "ext": ext, "kind": p.Kind, "revision": p.Revision,
		"schema": p.Schema, "scope": p.Scope, "slots": slots,
	})
}

const key44 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="

var canonicalInputs = []string{
	`{}`,
	`{"kind":"numir.paths","schemaVersion":2,"scope":"client:c1","revision":7}`,
	`{"kind":"numir.paths","schemaVersion":2,"scope":"client:c1","revision":7,
	  "slots":[{"id":"s2","publicKey":"` + key44 + `","addresses":["10.9.0.2/32","fd00::2/128"],"egress":["e2","e1"]},
	           {"id":"s1","publicKey":"` + key44 + `","addresses":[]}],
	  "candidates":[{"id":"c2","family":"ntls","l4":"tcp","ip":"v6","endpoint":{"addr":"2001:db8::1","port":443},"serviceClass":"https","ingressMode":"direct","egress":"e1","hint":50},
	                {"id":"c1","family":"awg","l4":"udp","ip":"v4","endpoint":{"addr":"192.0.2.1","port":51820},"serviceClass":"udp-high","ingressMode":"relay","via":"r1","egress":"e2","profile":"p1","hint":0}],
	  "ext":{"numir.mergeLegacy": true ,"b":{ "x" : [1, 2] },"a":"<&>"}}`,
	`{"kind":"numir.paths<&>","schemaVersion":2,"scope":"lab:\u2028\u2029<x>&","revision":1,
	  "slots":[{"id":"s<1>","publicKey":"k&k","addresses":["b","a"]}],
	  "candidates":[{"id":"c\u2028","family":"f","l4":"udp","ip":"v6","endpoint":{"addr":"fe80::1%eth0","port":1},"ingressMode":"direct","egress":"e","hint":100},
	                {"id":"c&","family":"f","l4":"udp","ip":"v4","endpoint":{"addr":"::ffff:192.0.2.1","port":2},"ingressMode":"direct","egress":"e","hint":1},
	                {"id":"c<","family":"f","l4":"tcp","ip":"v4","endpoint":{"addr":"host.example","port":3},"ingressMode":"direct","egress":"e"}],
	  "ext":{"z":"\ud83d\ude00 <b>","y":"\u00e9\t\n\"\\"}}`,
	"{\"kind\":\"k\",\"scope\":\"s\xff\xfe\",\"ext\":{\"bad\":\"\xc3\x28\xe2\x80\xa8\"}}",
}

func canonicalLines() []string {
	var out []string
	for _, in := range canonicalInputs {
		c, err := canonical([]byte(in))
		if err != nil {
			panic(err)
		}
		c = shortEscapes(c)
		sum := sha256.Sum256(c)
		out = append(out, hex.EncodeToString([]byte(in))+"\t"+hex.EncodeToString(c)+"\t"+hex.EncodeToString(sum[:]))
	}
	return out
}
