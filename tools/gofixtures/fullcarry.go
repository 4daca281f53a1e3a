package main

// Fixtures for internal/fullcarry: the identity of a set of name servers, with the canonical
// address texts of net/netip and the compact array of encoding/json.

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"net/netip"
	"sort"
	"strings"
)

func init() {
	register("internal/fullcarry/testdata/resolverset.txt",
		"servers (hex, one per line)\tid or \"error\"\tdigest or message\tsorted JSON; net/netip and encoding/json of "+goVersion(),
		resolverSetLines)
}

var resolverSetInputs = [][]string{
	{"1.1.1.1"},
	{"9.9.9.9", "1.1.1.1"},
	{"2001:DB8:0:0:0:0:0:1"},
	{"2001:db8::1", "10.0.0.1", "::ffff:10.0.0.1"},
	{"::FFFF:1.2.3.4", "1.2.3.4"},
	{"::ffff:0102:0304"},
	{"fd00:0:0:0:0:0:0:53", "fd00::53:0", "2606:4700:4700::1111"},
	{"0:0:0:0:0:0:0:1", "::"},
	{"::1.2.3.4"},
	{},
	{"1.1.1.1", " 8.8.8.8"},
	{"dns.example"},
	{"1.1.1.1", "fe80::1%eth0"},
	{"10.0.0.1", "2001:db8::1", "2001:DB8::1"},
	{"::ffff:1.2.3.4", "::FFFF:1.2.3.4"},
	{"1.1.1.1", "01.1.1.1"},
}

func resolverSetLines() []string {
	var out []string
	for _, in := range resolverSetInputs {
		id, digest, sorted, err := resolverSet(in)
		key := hex.EncodeToString([]byte(strings.Join(in, "\n")))
		if err != "" {
			out = append(out, key+"\terror\t"+err+"\t")
			continue
		}
		out = append(out, key+"\t"+id+"\t"+digest+"\t"+sorted)
	}
	return out
}

func resolverSet(in []string) (id, digest, sorted, err string) {
	if len(in) == 0 {
		return "", "", "", "fullcarry: the document names no DNS server"
	}
	var texts []string
	seen := map[string]bool{}
	for _, s := range in {
		a, e := netip.ParseAddr(s)
		if e != nil {
			return "", "", "", "fullcarry: a DNS server is not a literal IP address"
		}
		if a.Zone() != "" {
			return "", "", "", "fullcarry: a DNS server carries a zone"
		}
		t := a.String()
		if seen[t] {
			return "", "", "", "fullcarry: a DNS server is named twice"
		}
		seen[t] = true
		texts = append(texts, t)
	}
	sort.Strings(texts)
	b, _ := json.Marshal(texts)
	sum := sha256.Sum256(b)
	d := hex.EncodeToString(sum[:])
	return "dns:" + d[:16], d, string(b), ""
}
