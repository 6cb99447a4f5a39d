// Lantern: steer a lantern through the hollow, catch fireflies to keep it lit,
// keep away from the shades. Everything is drawn on one canvas.
"use strict";
(() => {
  const canvas = document.getElementById("game");
  const ctx = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height;
  const hud = {
    score: document.getElementById("score"),
    light: document.getElementById("light"),
    best: document.getElementById("best"),
  };
  const keys = new Set();
  let best = 0;
  let state;

  function rand(a, b) { return a + Math.random() * (b - a); }

  function reset() {
    state = {
      x: W / 2, y: H / 2, vx: 0, vy: 0,
      light: 100, score: 0, over: false, started: false, t: 0,
      flies: Array.from({ length: 6 }, fly),
      shades: Array.from({ length: 3 }, shade),
    };
  }

  function fly() { return { x: rand(40, W - 40), y: rand(40, H - 40), phase: rand(0, 6.28) }; }

  function shade() {
    const edge = Math.random() < 0.5;
    return { x: edge ? rand(0, W) : (Math.random() < 0.5 ? -30 : W + 30),
             y: edge ? (Math.random() < 0.5 ? -30 : H + 30) : rand(0, H),
             speed: rand(40, 70) };
  }

  function step(dt) {
    const s = state;
    s.t += dt;
    for (const f of s.flies) f.phase += dt * 3;
    if (s.over || !s.started) return;
    const ax = (keys.has("ArrowRight") || keys.has("d")) - (keys.has("ArrowLeft") || keys.has("a"));
    const ay = (keys.has("ArrowDown") || keys.has("s")) - (keys.has("ArrowUp") || keys.has("w"));
    s.vx = (s.vx + ax * 900 * dt) * Math.pow(0.04, dt);
    s.vy = (s.vy + ay * 900 * dt) * Math.pow(0.04, dt);
    s.x = Math.min(W - 12, Math.max(12, s.x + s.vx * dt));
    s.y = Math.min(H - 12, Math.max(12, s.y + s.vy * dt));
    s.light -= dt * (4 + s.score * 0.15);
    for (const f of s.flies) {
      if (Math.hypot(f.x - s.x, f.y - s.y) < 22) {
        Object.assign(f, fly());
        s.score += 1;
        s.light = Math.min(100, s.light + 12);
        if (s.score % 5 === 0) s.shades.push(shade());
      }
    }
    for (const g of s.shades) {
      const d = Math.hypot(s.x - g.x, s.y - g.y) || 1;
      g.x += (s.x - g.x) / d * g.speed * dt;
      g.y += (s.y - g.y) / d * g.speed * dt;
      if (d < 24) s.light -= dt * 60;
    }
    if (s.light <= 0) {
      s.light = 0;
      s.over = true;
      best = Math.max(best, s.score);
    }
  }

  function draw() {
    const s = state;
    ctx.fillStyle = "#120f18";
    ctx.fillRect(0, 0, W, H);
    const r = 70 + s.light * 2.2;
    const glow = ctx.createRadialGradient(s.x, s.y, 4, s.x, s.y, r);
    glow.addColorStop(0, "rgba(255, 214, 140, 0.55)");
    glow.addColorStop(1, "rgba(123, 92, 196, 0)");
    ctx.fillStyle = glow;
    ctx.fillRect(0, 0, W, H);
    for (const f of s.flies) {
      ctx.fillStyle = `rgba(214, 255, 120, ${0.55 + 0.45 * Math.sin(f.phase)})`;
      ctx.beginPath();
      ctx.arc(f.x, f.y + Math.sin(f.phase) * 3, 4, 0, 6.29);
      ctx.fill();
    }
    for (const g of s.shades) {
      ctx.fillStyle = "rgba(60, 40, 90, 0.85)";
      ctx.beginPath();
      ctx.arc(g.x, g.y, 18, 0, 6.29);
      ctx.fill();
      ctx.fillStyle = "#e8e4ef";
      ctx.fillRect(g.x - 7, g.y - 4, 3, 3);
      ctx.fillRect(g.x + 4, g.y - 4, 3, 3);
    }
    ctx.fillStyle = "#ffd68c";
    ctx.beginPath();
    ctx.arc(s.x, s.y, 10, 0, 6.29);
    ctx.fill();
    const banner = s.over ? `The lantern went out: ${s.score} fireflies. Space for a new run.`
      : !s.started ? "Press an arrow key to light the way." : "";
    if (banner) {
      ctx.fillStyle = "rgba(27, 23, 34, 0.8)";
      ctx.fillRect(0, H - 110, W, 70);
      ctx.fillStyle = "#e8e4ef";
      ctx.font = "26px system-ui, sans-serif";
      ctx.textAlign = "center";
      ctx.fillText(banner, W / 2, H - 66);
    }
    hud.score.textContent = s.score;
    hud.light.textContent = Math.ceil(s.light);
    hud.best.textContent = Math.max(best, s.score);
  }

  let last = performance.now();
  function frame(now) {
    step(Math.min(0.05, (now - last) / 1000));
    last = now;
    draw();
    requestAnimationFrame(frame);
  }

  addEventListener("keydown", (e) => {
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (k === " ") {
      if (state.over) reset();
      e.preventDefault();
      return;
    }
    if (k.startsWith("Arrow")) e.preventDefault();
    if (k.startsWith("Arrow") || "wasd".includes(k)) state.started = true;
    keys.add(k);
  });
  addEventListener("keyup", (e) => keys.delete(e.key.length === 1 ? e.key.toLowerCase() : e.key));
  addEventListener("blur", () => keys.clear());

  reset();
  canvas.focus();
  requestAnimationFrame(frame);
})();
