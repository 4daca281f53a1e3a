// Cross-check of the client configuration fixtures' canonical bytes with Go's encoding/json.
// Reads a JSON list of document texts on stdin, clears and sorts each as the activation
// identifier does, and writes the hex of the encoded bytes as a JSON list on stdout.
// Run by clientgen_fixtures.py when a Go toolchain is found.
package main

import (
	"encoding/hex"
	"encoding/json"
	"os"
	"sort"
	"time"
)

type Identity struct {
	PublicKey  string     `json:"publicKey"`
	KeyVersion int        `json:"keyVersion"`
	Addresses  []string   `json:"addresses,omitempty"`
	NodeID     string     `json:"nodeId,omitempty"`
	NotAfter   *time.Time `json:"notAfter,omitempty"`
}

type Endpoint struct {
	Family string `json:"family"`
	Addr   string `json:"addr"`
	Port   int    `json:"port"`
	Proto  string `json:"proto,omitempty"`
}

type EngineParams struct {
	Jc        int    `json:"jc"`
	Jmin      int    `json:"jmin"`
	Jmax      int    `json:"jmax"`
	S1        int    `json:"s1"`
	S2        int    `json:"s2"`
	H1        uint32 `json:"h1"`
	H2        uint32 `json:"h2"`
	H3        uint32 `json:"h3"`
	H4        uint32 `json:"h4"`
	Keepalive int    `json:"keepalive,omitempty"`
	FwMark    int    `json:"fwMark,omitempty"`
}

type TransportRef struct {
	ID                   string          `json:"id"`
	Kind                 string          `json:"kind"`
	Order                int             `json:"order"`
	Schema               int             `json:"schemaVersion"`
	Required             bool            `json:"required"`
	RequiredCapabilities []string        `json:"requiredCapabilities,omitempty"`
	Ingress              Endpoint        `json:"ingress"`
	Engine               *EngineParams   `json:"engine,omitempty"`
	NodeID               string          `json:"nodeId,omitempty"`
	PublicKey            string          `json:"publicKey,omitempty"`
	OpaqueConfig         json.RawMessage `json:"opaqueConfig,omitempty"`
}

type HealthTarget struct {
	ID            string `json:"id"`
	Kind          string `json:"kind"`
	Target        string `json:"target,omitempty"`
	Server        string `json:"server,omitempty"`
	Name          string `json:"name,omitempty"`
	Sizes         []int  `json:"sizes,omitempty"`
	FailureDomain string `json:"failureDomain,omitempty"`
	Optional      bool   `json:"optional,omitempty"`
}

type HealthPolicy struct {
	IntervalSeconds        int            `json:"intervalSeconds"`
	TimeoutSeconds         int            `json:"timeoutSeconds"`
	HandshakeMaxAgeSeconds int            `json:"handshakeMaxAgeSeconds"`
	Local                  []HealthTarget `json:"local,omitempty"`
	Tunnel                 []HealthTarget `json:"tunnel,omitempty"`
	Product                []HealthTarget `json:"product,omitempty"`
}

type FailoverPolicy struct {
	FailuresToTrip              int `json:"failuresToTrip"`
	SuccessesToRecover          int `json:"successesToRecover"`
	CooldownSeconds             int `json:"cooldownSeconds"`
	ReturnToPrimaryAfterSeconds int `json:"returnToPrimaryAfterSeconds"`
	FlapWindowSeconds           int `json:"flapWindowSeconds"`
	FlapThreshold               int `json:"flapThreshold"`
	HoldDownSeconds             int `json:"holdDownSeconds"`
	BackoffInitialSeconds       int `json:"backoffInitialSeconds"`
	BackoffMaxSeconds           int `json:"backoffMaxSeconds"`
	ResumeGraceSeconds          int `json:"resumeGraceSeconds"`
}

type KillSwitchPolicy struct {
	Mode                  string     `json:"mode"`
	AllowLan              bool       `json:"allowLan"`
	RotationWindowSeconds int        `json:"rotationWindowSeconds"`
	BootstrapEndpoints    []Endpoint `json:"bootstrapEndpoints,omitempty"`
}

type DNSPolicy struct {
	Mode    string   `json:"mode"`
	Servers []string `json:"servers,omitempty"`
}

type MTUPolicy struct {
	Value int  `json:"value"`
	Probe bool `json:"probe"`
	Floor int  `json:"floor,omitempty"`
}

type AntiRollback struct {
	MinGeneration uint64 `json:"minGeneration"`
	MinRevision   uint64 `json:"minRevision"`
}

type Lineage struct {
	ClusterID   string `json:"clusterId"`
	IssuerEpoch uint64 `json:"issuerEpoch"`
	Instance    string `json:"instance"`
	Authority   string `json:"authority,omitempty"`
}

type Transition struct {
	SchemaVersion         int        `json:"schemaVersion"`
	Kind                  string     `json:"kind"`
	ClusterID             string     `json:"clusterId"`
	FromEpoch             uint64     `json:"fromEpoch"`
	FromInstance          string     `json:"fromInstance"`
	FromAuthority         string     `json:"fromAuthority,omitempty"`
	ToAuthority           string     `json:"toAuthority,omitempty"`
	FromCounterAtHandover uint64     `json:"fromCounterAtHandover"`
	ToEpoch               uint64     `json:"toEpoch"`
	ToInstance            string     `json:"toInstance"`
	Reason                string     `json:"reason"`
	IssuedAt              time.Time  `json:"issuedAt"`
	NotBefore             *time.Time `json:"notBefore,omitempty"`
	ExpiresAt             *time.Time `json:"expiresAt,omitempty"`
	Signature             []byte     `json:"signature"`
}

type Document struct {
	SchemaVersion          int              `json:"schemaVersion"`
	Kind                   string           `json:"kind"`
	ClientID               string           `json:"clientId"`
	Generation             uint64           `json:"generation"`
	Revision               uint64           `json:"revision"`
	PublicationRevision    uint64           `json:"publicationRevision,omitempty"`
	SourceStateHash        string           `json:"sourceStateHash,omitempty"`
	ProducedAt             time.Time        `json:"producedAt,omitempty"`
	IssuedAt               time.Time        `json:"issuedAt"`
	NotBefore              time.Time        `json:"notBefore"`
	ExpiresAt              time.Time        `json:"expiresAt"`
	Nonce                  string           `json:"nonce"`
	MinClientVersion       string           `json:"minClientVersion,omitempty"`
	TrustBundleVersion     uint64           `json:"trustBundleVersion"`
	ClientIdentity         Identity         `json:"clientIdentity"`
	ServerIdentity         Identity         `json:"serverIdentity"`
	Transports             []TransportRef   `json:"transports"`
	UnknownTransportPolicy string           `json:"unknownTransportPolicy"`
	MinViableLadder        int              `json:"minViableLadder"`
	Health                 HealthPolicy     `json:"health"`
	Failover               FailoverPolicy   `json:"failover"`
	KillSwitch             KillSwitchPolicy `json:"killSwitch"`
	DNS                    DNSPolicy        `json:"dns"`
	MTU                    MTUPolicy        `json:"mtu"`
	AntiRollback           AntiRollback     `json:"antiRollback"`
	EmergencyDisable       bool             `json:"emergencyDisable"`
	DisableReason          string           `json:"disableReason,omitempty"`
	Lineage                Lineage          `json:"lineage,omitempty"`
	LineageTransitions     []Transition     `json:"lineageTransitions,omitempty"`
}

func main() {
	var texts []string
	if err := json.NewDecoder(os.Stdin).Decode(&texts); err != nil {
		panic(err)
	}
	var out []string
	for _, t := range texts {
		var d Document
		if err := json.Unmarshal([]byte(t), &d); err != nil {
			panic(err)
		}
		d.Generation, d.Revision, d.PublicationRevision = 0, 0, 0
		d.SourceStateHash, d.Nonce = "", ""
		d.ProducedAt, d.IssuedAt, d.NotBefore, d.ExpiresAt = time.Time{}, time.Time{}, time.Time{}, time.Time{}
		d.AntiRollback = AntiRollback{}
		d.ClientIdentity.NotAfter, d.ServerIdentity.NotAfter = nil, nil
		var rungs []TransportRef
		if len(d.Transports) > 0 {
			rungs = append(rungs, d.Transports...)
			sort.SliceStable(rungs, func(i, j int) bool {
				if rungs[i].Order != rungs[j].Order {
					return rungs[i].Order < rungs[j].Order
				}
				return rungs[i].ID < rungs[j].ID
			})
		}
		d.Transports = rungs
		b, err := json.Marshal(d)
		if err != nil {
			panic(err)
		}
		out = append(out, hex.EncodeToString(b))
	}
	if err := json.NewEncoder(os.Stdout).Encode(out); err != nil {
		panic(err)
	}
}
