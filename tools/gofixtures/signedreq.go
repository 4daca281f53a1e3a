package main

import (
	"crypto/ed25519"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
)

// Signed control-plane requests: the map loses "sig", is encoded, decoded into a fresh
// generic map and encoded again; those bytes are signed and the body is the fresh map with
// "sig" added, encoded once more.
func init() {
	register("internal/clientflow/testdata/signed_requests.txt",
		"signed requests from encoding/json and crypto/ed25519 ("+goVersion()+")\n"+
			"seed: the bytes 0, 1, ..., 31\n"+
			"name\tcanonical bytes (hex)\tbody (hex)",
		signedRequestLines)
}

func signedRequestCases() []struct {
	name string
	m    map[string]any
} {
	return []struct {
		name string
		m    map[string]any
	}{
		{"order", map[string]any{"b": 1, "a": "x<y", "sig": "old"}},
		{"escapes", map[string]any{"t": "<>&\u2028\u2029\"\\\n\r\t\x01\x7f/", "k<": true, "n": nil}},
		{"numbers", map[string]any{"big": int64(9007199254740993), "e21": 1e21, "e20": 1e20, "small": 1e-7,
			"edge": 1e-6, "neg": -0.5, "f": 1.5, "zero": 0, "max": uint64(18446744073709551615)}},
		{"invalid utf8", map[string]any{"s": "a\xffb\xc3", "\xfekey": "v"}},
		{"nested", map[string]any{"o": map[string]any{"z": []any{1, "two", map[string]any{"y": false, "x": nil}},
			"a": map[string]any{}}, "arr": []any{}, "clientId": "c1", "nonce": "n1"}},
		{"unicode", map[string]any{"é": "ü", "emoji": "😀", "Z": 1, "a": 2}},
	}
}

func signedRequestLines() []string {
	seed := make([]byte, 32)
	for i := range seed {
		seed[i] = byte(i)
	}
	key := ed25519.NewKeyFromSeed(seed)
	var lines []string
	for _, c := range signedRequestCases() {
		delete(c.m, "sig")
		first, err := json.Marshal(c.m)
		if err != nil {
			panic(err)
		}
		var fresh map[string]any
		if err := json.Unmarshal(first, &fresh); err != nil {
			panic(err)
		}
		canonical, err := json.Marshal(fresh)
		if err != nil {
			panic(err)
		}
		fresh["sig"] = base64.StdEncoding.EncodeToString(ed25519.Sign(key, canonical))
		body, err := json.Marshal(fresh)
		if err != nil {
			panic(err)
		}
		lines = append(lines, c.name+"\t"+hex.EncodeToString(canonical)+"\t"+hex.EncodeToString(body))
	}
	return lines
}
