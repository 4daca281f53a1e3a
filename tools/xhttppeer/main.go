// A test peer for the split-HTTP transport: a REALITY server (the XTLS/REALITY library of the
// shared REALITY test peer) that offers the ALPN protocols it is given and then either relays
// each authenticated stream as plain TCP to -forward (for a front such as nginx), or serves it
// with Go's own HTTP/2 server, whose handler joins a stream-one request to a TCP connection to
// -vless. The camouflage server must offer the same ALPN protocols, since REALITY's first
// flight copies its sizes. Faults in a request's shape are logged on lines starting "fault:".
package main

import (
	"context"
	"crypto/rand"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"encoding/base64"

	"github.com/xtls/reality"
	"golang.org/x/crypto/curve25519"
	"golang.org/x/net/http2"
)

var logger = log.New(os.Stderr, "xhttp-peer: ", log.Lmicroseconds)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "listen address")
	dest := flag.String("dest", "", "camouflage TLS server HOST:PORT")
	serverNames := flag.String("server-names", "", "comma-separated SNI values")
	privateKey := flag.String("private-key", "", "X25519 private key, base64url")
	shortIDs := flag.String("short-ids", "", "comma-separated short ids, hex")
	alpn := flag.String("alpn", "h2", "comma-separated ALPN protocols in preference order")
	forward := flag.String("forward", "", "relay each authenticated stream as plain TCP to HOST:PORT")
	vless := flag.String("vless", "", "serve HTTP/2 here and join stream-one requests to HOST:PORT")
	path := flag.String("path", "/", "the normalised request path")
	padFrom := flag.Int("pad-from", 100, "shortest padding")
	padTo := flag.Int("pad-to", 1000, "longest padding")
	genKey := flag.Bool("gen-key", false, "print a new private/public key pair, then exit")
	flag.Parse()
	if *genKey {
		priv := make([]byte, curve25519.ScalarSize)
		if _, err := rand.Read(priv); err != nil {
			fail("random: %v", err)
		}
		pub, err := curve25519.X25519(priv, curve25519.Basepoint)
		if err != nil {
			fail("public key: %v", err)
		}
		fmt.Printf("private-key: %s\npublic-key: %s\n", base64.RawURLEncoding.EncodeToString(priv),
			base64.RawURLEncoding.EncodeToString(pub))
		return
	}

	priv, err := base64.RawURLEncoding.DecodeString(strings.TrimRight(*privateKey, "="))
	if err != nil || len(priv) != 32 {
		fail("-private-key: want 32 bytes of base64url")
	}
	names := map[string]bool{}
	for _, n := range strings.Split(*serverNames, ",") {
		if n != "" {
			names[n] = true
		}
	}
	ids := map[[8]byte]bool{}
	for _, s := range strings.Split(*shortIDs, ",") {
		b, err := hex.DecodeString(s)
		if err != nil || len(b) > 8 {
			fail("-short-ids: %q", s)
		}
		var id [8]byte
		copy(id[:], b)
		ids[id] = true
	}
	dialer := &net.Dialer{Timeout: 10 * time.Second}
	config := &reality.Config{
		DialContext:            dialer.DialContext,
		Show:                   os.Getenv("XHTTP_PEER_SHOW") != "",
		Type:                   "tcp",
		Dest:                   *dest,
		ServerNames:            names,
		PrivateKey:             priv,
		MaxTimeDiff:            time.Minute,
		ShortIds:               ids,
		SessionTicketsDisabled: true,
		NextProtos:             strings.Split(*alpn, ","),
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fail("listen: %v", err)
	}
	logger.Printf("listening on %s", ln.Addr())
	h := &handler{vless: *vless, path: *path, padFrom: *padFrom, padTo: *padTo}
	// Upload windows of 8 MiB where the default is 1 MiB, so that the stand-in's window is
	// not what paces a fast client.
	h2 := &http2.Server{MaxUploadBufferPerConnection: 8 << 20, MaxUploadBufferPerStream: 8 << 20}
	for {
		c, err := ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		go func(c net.Conn) {
			conn, err := reality.Server(context.Background(), c, config)
			if err != nil {
				logger.Printf("handshake: %v", err)
				return
			}
			proto := conn.ConnectionState().NegotiatedProtocol
			logger.Printf("authenticated, alpn=%q", proto)
			if *forward != "" {
				back, err := net.DialTimeout("tcp", *forward, 10*time.Second)
				if err != nil {
					logger.Printf("forward: %v", err)
					conn.Close()
					return
				}
				relay(conn, back)
				return
			}
			if proto != "h2" {
				logger.Printf("fault: alpn %q where only h2 is served", proto)
				conn.Close()
				return
			}
			h2.ServeConn(newBatchConn(conn), &http2.ServeConnOpts{Handler: h, BaseConfig: &http.Server{}})
		}(c)
	}
}

type handler struct {
	vless, path    string
	padFrom, padTo int
}

func (h *handler) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	pad := -1
	if ref := r.Header.Get("Referer"); ref != "" {
		if i := strings.Index(ref, "?x_padding="); i >= 0 {
			p := ref[i+len("?x_padding="):]
			if strings.Trim(p, "X") == "" {
				pad = len(p)
			}
		}
	}
	logger.Printf("request %s %s proto=%d pad=%d", r.Method, r.URL.Path, r.ProtoMajor, pad)
	if pad < h.padFrom || pad > h.padTo {
		logger.Printf("fault: padding %d", pad)
	}
	if r.Method != "POST" || r.URL.Path != h.path || r.Header.Get("Content-Type") != "application/grpc" {
		logger.Printf("fault: not a stream-one request: %s %s %q", r.Method, r.URL.Path, r.Header.Get("Content-Type"))
		w.WriteHeader(http.StatusNotFound)
		return
	}
	back, err := net.DialTimeout("tcp", h.vless, 10*time.Second)
	if err != nil {
		logger.Printf("vless: %v", err)
		w.WriteHeader(http.StatusBadGateway)
		return
	}
	defer back.Close()
	w.Header().Set("Cache-Control", "no-store")
	w.WriteHeader(http.StatusOK)
	fl := w.(http.Flusher)
	fl.Flush()
	go func() {
		copyBuf(back, r.Body)
		back.(*net.TCPConn).CloseWrite()
	}()
	copyBuf(flushWriter{w, fl}, back)
}

// Sends each write on at once, as a stream's download must.
type flushWriter struct {
	w  io.Writer
	fl http.Flusher
}

func (f flushWriter) Write(p []byte) (int, error) {
	n, err := f.w.Write(p)
	if err == nil {
		f.fl.Flush()
	}
	return n, err
}

// batchConn gathers what the HTTP/2 server writes and hands it to TLS in one write: the
// server writes each 16 KiB DATA frame by itself, 9 bytes past TLS's largest record, so
// every frame cost two records and two syscalls here and two decryptions at the client,
// which made this stand-in, not the client, the bench's bottleneck downward. A short write
// finding nothing queued or going out goes at once: handed to the flushing goroutine, each
// acknowledgement upward waited for a wake-up.
type batchConn struct {
	net.Conn
	mu     sync.Mutex
	cond   *sync.Cond
	buf    []byte
	err    error
	closed bool
	busy   bool          // a write is going out
	done   chan struct{} // the flushing ended
}

const batchLimit = 1 << 20

func newBatchConn(c net.Conn) *batchConn {
	b := &batchConn{Conn: c, done: make(chan struct{})}
	b.cond = sync.NewCond(&b.mu)
	go b.flushLoop()
	return b
}

func (b *batchConn) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	for len(b.buf) >= batchLimit && b.err == nil && !b.closed {
		b.cond.Wait()
	}
	if b.err != nil {
		return 0, b.err
	}
	if b.closed {
		return 0, net.ErrClosed
	}
	if !b.busy && len(b.buf) == 0 && len(p) < 16<<10 {
		b.busy = true
		b.mu.Unlock()
		n, err := b.Conn.Write(p)
		b.mu.Lock()
		b.busy = false
		if err != nil && b.err == nil {
			b.err = err
		}
		b.cond.Broadcast()
		return n, err
	}
	b.buf = append(b.buf, p...)
	b.cond.Broadcast()
	return len(p), nil
}

func (b *batchConn) flushLoop() {
	defer close(b.done)
	var out []byte
	b.mu.Lock()
	for {
		for (len(b.buf) == 0 || b.busy) && !(b.closed && !b.busy) {
			b.cond.Wait()
		}
		if len(b.buf) == 0 {
			b.mu.Unlock()
			return
		}
		out, b.buf = b.buf, out[:0]
		b.busy = true
		b.mu.Unlock()
		_, err := b.Conn.Write(out)
		b.mu.Lock()
		b.busy = false
		if err != nil {
			b.err = err
			b.buf = b.buf[:0]
			b.cond.Broadcast()
			b.mu.Unlock()
			return
		}
		b.cond.Broadcast()
	}
}

// Close lets what is queued go out first, for a second at most.
func (b *batchConn) Close() error {
	b.mu.Lock()
	b.closed = true
	b.cond.Broadcast()
	b.mu.Unlock()
	select {
	case <-b.done:
	case <-time.After(time.Second):
	}
	return b.Conn.Close()
}

func relay(a, b net.Conn) {
	done := make(chan struct{}, 2)
	cp := func(dst, src net.Conn) {
		copyBuf(dst, src)
		if cw, ok := dst.(interface{ CloseWrite() error }); ok {
			cw.CloseWrite()
		} else {
			dst.Close()
		}
		done <- struct{}{}
	}
	go cp(a, b)
	go cp(b, a)
	<-done
	<-done
	a.Close()
	b.Close()
}

// Copies through a buffer of 256 KiB: io.Copy's own is 32 KiB, a write to the next hop each.
// Not io.CopyBuffer: it hands a TCP destination to the connection's ReadFrom, which copies
// 32 KiB at a time again.
func copyBuf(dst io.Writer, src io.Reader) {
	buf := make([]byte, 256*1024)
	for {
		n, err := src.Read(buf)
		if n > 0 {
			if _, werr := dst.Write(buf[:n]); werr != nil {
				return
			}
		}
		if err != nil {
			return
		}
	}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "xhttp-peer: "+format+"\n", args...)
	os.Exit(2)
}
