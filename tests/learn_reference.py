"""Plain-Python transcriptions of the learners' rules, operation by
operation, on Python floats (IEEE doubles, as the native code): the
learners must agree with them to the bit.  Vectors are lists of (id, value)
pairs in stored order; ids may repeat."""
import copy
import math

OFFSET = 10000.0


def dot(pairs, dense):
    s = 0.0
    for i, x in pairs:
        s += x * dense[i]
    return s


def to_int32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x >= 1 << 31 else x


def truncated(v, shrink, l1, step):
    m = abs(v) - l1 * step
    if not m > 0:
        m = 0.0
    return math.copysign(abs(shrink * m), v)


class AdaGrad:
    def __init__(self, n, l1=0.0, l2=0.0, n_examples=1.0, lazy_updates=False):
        self.w, self.avg, self.gss, self.lu = [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n
        self.t, self.eta = 0, 0.1
        self.l1, self.l2 = l1 / n_examples, l2 / n_examples
        self.lazy = bool(lazy_updates)

    def update(self, gradient):
        for val, pairs in gradient:
            for i, x in pairs:
                G = self.gss[i]
                s_old = math.sqrt(G + OFFSET)
                g = x * val
                self.gss[i] = g * g + G
                s_new = math.sqrt(self.gss[i]) + OFFSET
                w = self.w[i]
                v = g * (self.eta / s_new) + w
                T = float(self.t)
                d = T - self.lu[i] - 1.0
                self.lu[i] = T
                step = (self.eta / s_old) * d + self.eta / s_new
                shrink = math.pow(1.0 - self.l2, step)
                self.avg[i] = d * w + self.avg[i]
                self.w[i] = truncated(v, shrink, self.l1, step)
        self.t += 1

    def lazy_update(self, pairs):
        T = float(self.t)
        for i, _ in pairs:
            d = T - self.lu[i] - 1.0
            if not d > 0:
                continue
            s = math.sqrt(self.gss[i] + OFFSET)
            w = self.w[i]
            step = (self.eta / s) * d
            shrink = math.pow(1.0 - self.l2, step)
            self.lu[i] = T
            self.avg[i] = d * w + self.avg[i]
            self.w[i] = truncated(w, shrink, self.l1, step)

    def score(self, pairs, use_avg=True):
        if use_avg and self.t > 0:
            return dot(pairs, self.avg) / float(self.t)
        if self.lazy:
            self.lazy_update(pairs)
        return dot(pairs, self.w)

    def averaged_weights(self):
        """What save_binary writes and a pickle carries: the stored sums
        over the steps (over 1 at step 0)."""
        return [a / float(self.t or 1) for a in self.avg]


class SgdMomentum:
    def __init__(self, n, l2=0.0, n_examples=1.0, momentum=0.9, eta=0.1):
        self.momentum, self.eta = float(momentum), float(eta)
        self.w, self.vel, self.lu = [0.0] * n, [0.0] * n, [0] * n
        self.scale, self.n, self.N, self.t = 1.0, n, int(n_examples), 0
        self.l2 = l2 / n_examples
        self.printed = []

    def catch_up(self, indices):
        for i in indices:
            q = 1.0 - self.l2
            dt = float(to_int32(self.t - self.lu[i]))
            r = self.momentum / q
            t = math.pow(r, dt)
            u = 1.0 - r
            self.w[i] = ((1.0 - t) * self.vel[i]) / u * (1.0 / self.scale) + self.w[i]
            self.vel[i] = math.pow(self.momentum, dt) * self.vel[i]
            self.lu[i] = self.t

    def fold(self):
        for i in range(self.n):
            self.w[i] = self.scale * self.w[i]
        self.scale = 1.0

    def update(self, gradient):
        N = self.N
        eta_t = (float(N) * self.eta) / float(self.t + N)
        for val, pairs in gradient:
            for i, x in pairs:
                if self.lu[i] != self.t:
                    self.catch_up([i])
                self.vel[i] = (x * val) * eta_t + self.vel[i]
        self.scale = (1.0 - eta_t * self.l2) * self.scale
        if self.scale < 1e-4:
            self.printed.append("SGD: rescaling, timestep=%d" % self.t)
            self.fold()
        self.t += 1

    def score(self, pairs):
        self.catch_up([to_int32(i) for i, _ in pairs])
        return dot(pairs, self.w) * self.scale

    def get_weights(self):
        self.catch_up(range(self.n))
        self.fold()
        return list(self.w)

    def real_weights(self):
        """Each feature's real weight with its pending momentum added, and
        nothing stored: every feature caught up on a copy, times the scale."""
        c = copy.deepcopy(self)
        c.catch_up(range(self.n))
        return [w * c.scale for w in c.w]


def stepwise_momentum(n, gradients, momentum=0.9, eta=0.1, n_examples=1.0, l2=0.0):
    """The real weights of momentum applied step by step, not a
    transcription: at step t each feature's velocity v becomes
    momentum * v + rate * g, g the sum of value * x over the step's entries
    of the feature, and its weight (1 - rate * l2 / n_examples) * w + v;
    rate = eta * N / (t + N), N the integer part of n_examples.  A number in
    place of a step's gradient sets every weight to it and keeps the
    velocities (set_weights), counting no step."""
    N = int(n_examples)
    w, v = [0.0] * n, [0.0] * n
    t = -1
    for gradient in gradients:
        if isinstance(gradient, float):
            w = [gradient] * n
            continue
        t += 1
        rate = eta * N / (t + N)
        shrink = 1.0 - rate * l2 / n_examples
        g = [0.0] * n
        for val, pairs in gradient:
            for i, x in pairs:
                g[i] += val * x
        for i in range(n):
            v[i] = momentum * v[i] + rate * g[i]
            w[i] = shrink * w[i] + v[i]
    return w


class AvgPer:
    def __init__(self, n):
        self.w, self.avg, self.lu = [0.0] * n, [0.0] * n, [0.0] * n
        self.t = 0

    def step(self, pairs, scale):
        t = float(self.t)
        for i, x in pairs:
            d = t - self.lu[i]
            self.lu[i] = t
            w = self.w[i]
            self.avg[i] = d * w + self.avg[i]
            self.w[i] = x * scale + w

    def update(self, gradient):
        for val, pairs in gradient:
            self.step(pairs, val)
        self.t += 1

    def averaged_sum(self, i):
        """Feature i's sum with its pending steps added, nothing stored."""
        d = float(self.t) - self.lu[i]
        return self.w[i] * d + self.avg[i] if d > 0 else self.avg[i]

    def score(self, pairs, use_avg=True):
        if use_avg and self.t > 0:
            s = 0.0
            for i, x in pairs:
                s += x * self.averaged_sum(i)
            return s / float(self.t)
        return dot(pairs, self.w)

    def averaged_weights(self):
        """What save_binary writes and a pickle carries: each feature's sum
        with its pending steps added, over the steps (over 1 at step 0)."""
        return [self.averaged_sum(i) / float(self.t or 1) for i in range(len(self.w))]


class AvgMira(AvgPer):
    def catch_up(self, indices):
        for i in indices:
            d = float(self.t) - self.lu[i]
            if d > 0:
                self.avg[i] = self.w[i] * d + self.avg[i]
                self.lu[i] = float(self.t)

    def update(self, pairs, loss=1.0):
        margin = loss - dot(pairs, self.w)
        assert margin >= 0, margin
        ss = 0.0
        for _, x in pairs:
            ss += x * x
        self.step(pairs, margin / ss)
        self.t += 1

    def score(self, pairs, use_avg=True):
        if use_avg and self.t > 0:
            self.catch_up([i for i, _ in pairs])
            return dot(pairs, self.avg) / float(self.t)
        return dot(pairs, self.w)

    def get_weights_l1(self):
        return sum_abs([self.averaged_sum(i) for i in range(len(self.w))]) / float(self.t)


def sum_abs(values):
    s = 0.0
    for x in values:
        s += abs(x)
    return s
