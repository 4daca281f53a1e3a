package main

// Fixtures for internal/windowsroute: the route ledger file as encoding/json's
// MarshalIndent writes it (two spaces, then the newline the store appends).

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
)

func init() {
	register("internal/windowsroute/testdata/ledger.txt",
		"case\tfile (hex); encoding/json MarshalIndent of "+goVersion(), ledgerLines)
}

type ledgerAddr struct {
	LUID   uint64 `json:"luid"`
	Index  uint32 `json:"ifIndex"`
	Prefix string `json:"prefix"`
	Reason string `json:"reason"`
}

type ledgerRoute struct {
	LUID          uint64  `json:"luid"`
	Index         uint32  `json:"ifIndex"`
	Dest          string  `json:"dest"`
	NextHop       string  `json:"nextHop,omitempty"`
	Metric        uint32  `json:"metric"`
	Reason        string  `json:"reason"`
	AdoptedMetric *uint32 `json:"adoptedMetric,omitempty"`
}

type ledger struct {
	Version   int           `json:"version"`
	Digest    string        `json:"digest"`
	Scoped    bool          `json:"scoped"`
	Addresses []ledgerAddr  `json:"addresses"`
	Routes    []ledgerRoute `json:"routes"`
}

func ledgerLines() []string {
	adopted := uint32(25)
	cases := []struct {
		name string
		l    ledger
	}{
		{"empty", ledger{Version: 1}},
		{"full", ledger{
			Version: 1,
			Digest:  "0123456789abcdef",
			Scoped:  true,
			Addresses: []ledgerAddr{
				{LUID: 18446744073709551615, Index: 4294967295, Prefix: "10.7.0.5/32", Reason: "inner"},
				{LUID: 0x35000001000000, Index: 7, Prefix: "fd00::5/128", Reason: "inner"},
			},
			Routes: []ledgerRoute{
				{LUID: 0x35000001000000, Index: 7, Dest: "0.0.0.0/1", Metric: 0, Reason: "tunnel"},
				{LUID: 0x6000002000000, Index: 2, Dest: "203.0.113.9/32", NextHop: "192.168.1.1", Reason: "pin"},
				{LUID: 0x6000002000000, Index: 2, Dest: "2001:db8::9/128", NextHop: "fe80::1", Metric: 5,
					Reason: "<lab&>", AdoptedMetric: &adopted},
			},
		}},
		{"routes only", ledger{
			Version: 1,
			Digest:  "feedface00000000",
			Routes: []ledgerRoute{
				{LUID: 1, Index: 1, Dest: "10.0.0.1/32", Reason: "lab"},
			},
		}},
	}
	var out []string
	for _, c := range cases {
		b, err := json.MarshalIndent(c.l, "", "  ")
		if err != nil {
			panic(err)
		}
		b = append(b, '\n')
		out = append(out, fmt.Sprintf("%s\t%s", c.name, hex.EncodeToString(b)))
	}
	return out
}
